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
#include "support/raw_http.h"
#include "support/served_program.h"
#include "support/test_support.h"

using namespace tv;

namespace {

// The program serving on its bridge, stopped at the end of the test.
struct Serving {
  explicit Serving(const std::filesystem::path& home) : program(TARVELO_BINARY, home) {
    auto address = test::parse_bridge_url(program.next_url(std::chrono::seconds(20)));
    if (!address) return;
    port = address->port;
    token = address->token;
  }
  std::string call_head(const std::string& extra) const {
    return "POST /invoke/list_accounts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\n" + extra + "\r\n";
  }
  // One answered command and one refusal, so that the bridge's threads have
  // run before memory is measured.
  void warm_up() const {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(10);
    auto ok = cli.Post("/invoke/list_accounts", {{"Authorization", "Bearer " + token}}, "{}", "application/json");
    EXPECT_TRUE(ok && ok->status == 200);
    auto bad = cli.Post("/invoke/list_accounts", "{}", "application/json");
    EXPECT_TRUE(bad && bad->status == 403);
  }
  long kb(const char* field) const { return test::proc_status_kb(program.pid(), field); }

  test::ServedProgram program;
  int port = 0;
  std::string token;
};

}  // namespace

TEST(Program, ServeAnswersListAccountsThroughTheBridge) {
  test::TempDir home;
  test::ServedProgram program(TARVELO_BINARY, home.path());
  std::string url = program.next_url(std::chrono::seconds(20));
  ASSERT_FALSE(url.empty()) << "no TARVELO_URL line";
  auto address = test::parse_bridge_url(url);
  ASSERT_TRUE(address) << url;
  const std::string token = address->token;
  httplib::Client cli("127.0.0.1", address->port);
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
  int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The database was created and migrated in the data folder.
  auto db = home.path() / "data" / "com.quenmark.tarvelo" / "tarvelo.db";
  EXPECT_TRUE(std::filesystem::exists(db));
  auto perms = std::filesystem::status(db.parent_path()).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Program, UnopenableDatabaseEndsTheStartWithTheError) {
  test::TempDir home;
  std::filesystem::create_directories(home.path() / "data" / "com.quenmark.tarvelo" / "tarvelo.db");
  test::ServedProgram program(TARVELO_BINARY, home.path());
  int status = program.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  const std::string err = program.error_output();
  EXPECT_EQ(err.rfind("error while running Tarvelo", 0), 0u) << err;
}

// A body is never read for a request that is refused by its head: a 100 MB
// chunked body without the token costs the program no memory.
TEST(ProgramBridge, ChunkedBodyWithoutTokenIsRefusedBeforeItIsRead) {
  test::TempDir home;
  Serving p(home.path());
  ASSERT_GT(p.port, 0) << "no TARVELO_URL line";
  p.warm_up();
  const long rss0 = p.kb("VmRSS"), hwm0 = p.kb("VmHWM");
  ASSERT_GT(rss0, 0);

  int fd = test::connect_loopback(p.port);
  ASSERT_GE(fd, 0);
  auto r = test::stream_request(fd, p.call_head("Transfer-Encoding: chunked\r\n"), 100u << 20, true);
  close(fd);
  EXPECT_EQ(r.answer.rfind("HTTP/1.1 403 ", 0), 0u) << r.answer.substr(0, 200);
  EXPECT_FALSE(r.body_complete) << "the whole body was taken before the refusal";
  const long rss1 = p.kb("VmRSS"), hwm1 = p.kb("VmHWM");
  EXPECT_LT(rss1 - rss0, 8 * 1024) << "resident kB before " << rss0 << ", after " << rss1;
  EXPECT_LT(hwm1 - hwm0, 8 * 1024) << "peak kB before " << hwm0 << ", after " << hwm1;
}

// With the token, a chunked body is read only up to the size limit.
TEST(ProgramBridge, ChunkedBodyOverTheLimitIsRefusedWhileItIsRead) {
  test::TempDir home;
  Serving p(home.path());
  ASSERT_GT(p.port, 0) << "no TARVELO_URL line";
  p.warm_up();
  int fd = test::connect_loopback(p.port);
  ASSERT_GE(fd, 0);
  auto r = test::stream_request(
      fd, p.call_head("Authorization: Bearer " + p.token + "\r\nTransfer-Encoding: chunked\r\n"), 100u << 20,
      true, ' ');
  close(fd);
  EXPECT_EQ(r.answer.rfind("HTTP/1.1 413 ", 0), 0u) << r.answer.substr(0, 200);
  EXPECT_FALSE(r.body_complete) << "the whole body was taken before the refusal";
  EXPECT_LT(r.body_sent, 80u << 20);
  // The bridge still answers.
  httplib::Client cli("127.0.0.1", p.port);
  auto ok = cli.Post("/invoke/list_accounts", {{"Authorization", "Bearer " + p.token}}, "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"ok":[]})");
}

// A 60 MB body nested 30 million deep is refused where it passes the depth
// limit: neither the memory nor the time of a parse of all of it.
TEST(ProgramBridge, DeeplyNestedJsonIsRefusedQuickly) {
  test::TempDir home;
  Serving p(home.path());
  ASSERT_GT(p.port, 0) << "no TARVELO_URL line";
  p.warm_up();
  const long hwm0 = p.kb("VmHWM");
  constexpr size_t kDepth = 30'000'000;
  std::string body = "{\"x\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  int fd = test::connect_loopback(p.port);
  ASSERT_GE(fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::send_all(fd,
                             p.call_head("Authorization: Bearer " + p.token +
                                         "\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n") +
                                 body,
                             std::chrono::seconds(30 * test::kSanitizerSlowdown)));
  std::string answer = test::read_until_close(fd, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - t0;
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("nested deeper than 64 levels"), std::string::npos) << answer.substr(0, 400);
  EXPECT_LT(took, std::chrono::seconds(5 * test::kSanitizerSlowdown));
  // The body itself is held once while it is read; a parse would take many
  // times its size.
  const long hwm1 = p.kb("VmHWM");
  EXPECT_LT(hwm1 - hwm0, 2 * test::kSanitizerMemoryFactor * static_cast<long>(body.size() / 1024))
      << "peak kB before " << hwm0 << ", after " << hwm1;
}
