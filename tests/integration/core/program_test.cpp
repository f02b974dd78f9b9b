// The program as a user starts it: `tarvelo --serve` with its own data folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "support/test_support.h"

using namespace tv;

namespace {

struct Launched {
  pid_t pid = -1;
  int out_fd = -1;
  std::string err_file;
};

Launched launch(const std::filesystem::path& home) {
  int p[2];
  if (pipe(p) != 0) throw std::runtime_error("pipe");
  Launched l;
  l.err_file = (home / "stderr.txt").string();
  l.pid = fork();
  if (l.pid == 0) {
    dup2(p[1], 1);
    FILE* e = fopen(l.err_file.c_str(), "w");
    if (e) dup2(fileno(e), 2);
    close(p[0]);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    execl(TARVELO_BINARY, TARVELO_BINARY, "--serve", (char*)nullptr);
    _exit(127);
  }
  close(p[1]);
  l.out_fd = p[0];
  return l;
}

// Reads standard output until the address line, bounded in time.
std::string read_url(int fd) {
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    fd_set s;
    FD_ZERO(&s);
    FD_SET(fd, &s);
    timeval tv{0, 200000};
    if (select(fd + 1, &s, nullptr, nullptr, &tv) > 0) {
      char c[256];
      ssize_t n = read(fd, c, sizeof c);
      if (n <= 0) break;
      buf.append(c, static_cast<size_t>(n));
      auto pos = buf.find("TARVELO_URL ");
      auto nl = buf.find('\n', pos);
      if (pos != std::string::npos && nl != std::string::npos)
        return buf.substr(pos + 12, nl - pos - 12);
    }
  }
  return "";
}

int stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(Program, ServeAnswersListAccountsThroughTheBridge) {
  test::TempDir home;
  auto l = launch(home.path());
  std::string url = read_url(l.out_fd);
  ASSERT_FALSE(url.empty()) << "no TARVELO_URL line";
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  auto hash = url.find("/#t=");
  ASSERT_NE(hash, std::string::npos);
  int port = std::stoi(url.substr(17, hash - 17));
  std::string token = url.substr(hash + 4);
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  auto r = cli.Post("/invoke/list_accounts", {{"Authorization", "Bearer " + token}}, "{}",
                    "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":[]})");
  auto bad = cli.Post("/invoke/list_accounts", {{"Authorization", "Bearer x"}}, "{}",
                      "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  int status = stop(l.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The database was created and migrated in the data folder.
  auto db = home.path() / "data" / "com.quenmark.tarvelo" / "tarvelo.db";
  EXPECT_TRUE(std::filesystem::exists(db));
  auto perms = std::filesystem::status(db.parent_path()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST(Program, UnopenableDatabaseEndsTheStartWithTheError) {
  test::TempDir home;
  std::filesystem::create_directories(home.path() / "data" / "com.quenmark.tarvelo" / "tarvelo.db");
  auto l = launch(home.path());
  int status = 0;
  waitpid(l.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  std::ifstream e(l.err_file);
  std::string err((std::istreambuf_iterator<char>(e)), {});
  EXPECT_EQ(err.rfind("error while running Tarvelo", 0), 0u) << err;
}
