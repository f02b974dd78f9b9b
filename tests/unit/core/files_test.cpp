// The replace-by-rename file writer: a write that fails part-way never
// destroys the file it replaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/unique_fd.h"
#include "support/test_support.h"

using namespace tv;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileReplacing, WritesReplacesAndKeepsPermissionBits) {
  test::TempDir dir;
  const auto dest = dir.path() / "lampiran.pdf";
  ASSERT_TRUE(write_file_replacing(dest.string(), "pertama"));
  EXPECT_EQ(read_file(dest), "pertama");
  ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_replacing(dest.string(), "kedua"));
  EXPECT_EQ(read_file(dest), "kedua");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left

  auto no_folder = write_file_replacing((dir.path() / "tidak-ada" / "x.pdf").string(), "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Gagal menyimpan file: No such file or directory");
  auto onto_folder = write_file_replacing(dir.path().string(), "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().rfind("Gagal menyimpan file: ", 0), 0u);
}

TEST(WriteFileReplacing, FailedWriteLeavesTheExistingFileWhole) {
  test::TempDir dir;
  const auto dest = dir.path() / "laporan.xlsx";
  std::ofstream(dest, std::ios::binary) << "isi lama";

  // The file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_replacing(dest.string(), std::string(100000, 'z'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Gagal menyimpan file: File too large");
  EXPECT_EQ(read_file(dest), "isi lama");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// Only the owner may read such a file, whatever the umask, the mode of the
// file it replaces, or the moment a reader looks (the temporary file too).
TEST(WritePrivateFile, IsTheOwnersAloneFromTheStart) {
  test::TempDir dir;
  const auto dest = dir.path() / "bridge.port";
  const mode_t old_umask = ::umask(0);
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  const bool fresh = static_cast<bool>(write_private_file(dest.string(), "4100\n"));
  std::ofstream(dir.path() / "other.port") << "lama";
  ::chmod((dir.path() / "other.port").c_str(), 0644);
  const bool over = static_cast<bool>(write_private_file((dir.path() / "other.port").string(), "4200\n"));
  auto pending = FileReplacement::begin((dir.path() / "third.port").string(), 0600);
  ::umask(old_umask);

  ASSERT_TRUE(fresh);
  EXPECT_EQ(read_file(dest), "4100\n");
  EXPECT_EQ(mode_of(dest), 0600u);
  ASSERT_TRUE(over);
  EXPECT_EQ(read_file(dir.path() / "other.port"), "4200\n");
  EXPECT_EQ(mode_of(dir.path() / "other.port"), 0600u);
  ASSERT_TRUE(pending);
  EXPECT_EQ(mode_of(pending->temp_path()), 0600u);
}

// Each descriptor is closed exactly once, by whoever owns it last.
TEST(UniqueFd, ClosesWhatItOwnsOnce) {
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int a = -1, b = -1, c = -1;
  {
    UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    a = first.get();
    ASSERT_TRUE(first);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), a);
    UniqueFd third(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    b = third.get();
    third = std::move(second);  // closes the descriptor it held before
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    UniqueFd fourth(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    c = fourth.release();
    EXPECT_TRUE(fourth.close());  // owns nothing: nothing to close
  }
  EXPECT_FALSE(is_open(a));
  EXPECT_TRUE(is_open(c));  // released, so not closed
  UniqueFd last(c);
  EXPECT_TRUE(last.close());
  EXPECT_FALSE(is_open(c));
  EXPECT_FALSE(last);
}

}  // namespace
