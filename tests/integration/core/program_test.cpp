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
#include "support/served_program.h"
#include "support/test_support.h"

using namespace tv;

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
