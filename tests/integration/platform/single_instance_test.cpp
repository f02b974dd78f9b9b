// The single-instance guard over its real lock file and Unix socket.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_support.h"

namespace tv {
namespace {

using Role = SingleInstance::Role;

// Polls at most 200 times at 10 ms, about two seconds, and reports whether the count reached want.
bool wait_for(const std::atomic<int>& n, int want) {
  for (int i = 0; i < 200 && n.load() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return n.load() >= want;
}

// Sends raw bytes to the runner's socket and returns its one-line answer.
std::string say(const std::filesystem::path& dir, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, (dir / "instance.sock").c_str());
  // A 5-second receive timeout keeps a silent runner from hanging the test; reply then stays
  // empty.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // MSG_NOSIGNAL turns a peer that already closed into a failed send instead of SIGPIPE; the
    // result is ignored because an empty reply already shows failure.
    [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[64];
    // One recv of up to 64 bytes is enough for the short "ok\n" or "no\n" answers.
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got > 0) reply.assign(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return reply;
}

TEST(SingleInstance, ASecondLaunchHandsOverShowAndTheFirstShows) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "run" / "com.quenmark.tarvelo";
  auto first = SingleInstance::acquire(dir, 2000);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, Role::primary);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // acquire creates the missing folders and leaves the instance folder readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::atomic<int> shows{0};
  ASSERT_TRUE(first->second->listen([&] { ++shows; }));

  auto second = SingleInstance::acquire(dir, 2000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, Role::handed_over);
  // A launch that handed over gets no guard back, only its role.
  EXPECT_FALSE(second->second);
  EXPECT_TRUE(wait_for(shows, 1));

  auto third = SingleInstance::acquire(dir, 2000);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, Role::handed_over);
  EXPECT_TRUE(wait_for(shows, 2));

  // Only "show" is understood.
  EXPECT_EQ(say(dir, "quit\n"), "no\n");
  EXPECT_EQ(say(dir, "show extra\n"), "no\n");
  // 200 bytes with no newline, longer than any line the runner accepts.
  EXPECT_EQ(say(dir, std::string(200, 'a')), "no\n") << "an over-long line";
  EXPECT_EQ(say(dir, "show\n"), "ok\n");
  EXPECT_TRUE(wait_for(shows, 3));
  // Waiting another 100 ms and finding the count still 3 shows that none of the refused lines
  // caused a show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shows.load(), 3);

  // When the runner ends, the next launch runs.
  first->second.reset();
  auto next = SingleInstance::acquire(dir, 2000);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->first, Role::primary);
}

TEST(SingleInstance, ARunnerThatDoesNotAnswerEndsTheWaitWithAnError) {
  test::TempDir tmp;
  const auto dir = tmp.path() / "inst";
  auto first = SingleInstance::acquire(dir, 1000);
  ASSERT_TRUE(first);
  // Holding the lock without listening means a second launch finds a runner but never gets an
  // answer.
  ASSERT_EQ(first->first, Role::primary);  // locked, but never listens
  auto t0 = std::chrono::steady_clock::now();
  auto second = SingleInstance::acquire(dir, 500);
  EXPECT_FALSE(second);
  // 450 ms instead of the full 500 ms timeout allows for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
}

TEST(SingleInstance, AFolderOthersCanEnterIsMadePrivateAndAForeignOneRefused) {
  test::TempDir tmp;
  const auto open_dir = tmp.path() / "open";
  std::filesystem::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  {
    auto g = SingleInstance::acquire(open_dir, 500);
    ASSERT_TRUE(g) << g.error();
    struct stat st {};
    ::stat(open_dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  const auto link = tmp.path() / "link";
  std::filesystem::create_directory_symlink(open_dir, link);
  // A symlink is refused even though its target is a folder acquire just accepted.
  EXPECT_FALSE(SingleInstance::acquire(link, 500)) << "a symlink in place of the folder";

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  const auto foreign = tmp.path() / "foreign";
  std::filesystem::create_directories(foreign);
  // The folder is handed to another user's ids, which needs root, hence the skip above.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  ::chmod(foreign.c_str(), 0700);
  auto g = SingleInstance::acquire(foreign, 500);
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().find("another user"), std::string::npos) << g.error();
}

}  // namespace
}  // namespace tv
