#pragma once
// The state of a team test: a prepared state object, the fake of the
// maker's services behind loopback HTTPS, the program's transport with
// short time-outs, and the team commands registered in a dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/dispatcher.h"
#include "core/settings.h"
#include "fake_maker.h"
#include "fake_maker_https.h"
#include "support/test_support.h"
#include "team/maker_http.h"
#include "team/team_commands.h"
#include "team/team_record.h"

namespace tv::test {

using namespace std::chrono_literals;

inline Team sample_team(bool active = true) {
  return Team{"Tim Lama", "member", "Budi", 4, active, std::string("LAMA0001")};
}

class TeamTest : public ::testing::Test {
 protected:
  TeamTest() {
    clear_proxy_environment();
    svc.api_timeout = 1500ms;
    svc.config_timeout = 1500ms;
    svc.signup_timeout = 1500ms;
    auto r = register_team_commands(*d, svc, "9.8.7");
    EXPECT_TRUE(r) << r.error();
  }

  Answer call(const std::string& name, const std::string& args = "{}") {
    return d->call(name, args);
  }
  // The user's own account (me@example.com), which never reaches a server.
  void add_own_account() {
    auto db = st->db->lock();
    ASSERT_TRUE(db->execute(
        "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
        "smtp_port, smtp_security, username, created_at) VALUES ('Me', 'me@example.com', 'i', "
        "993, 'ssl', 's', 465, 'ssl', 'me', 0)"));
  }
  void store(const std::optional<Team>& t) {
    auto db = st->db->lock();
    ASSERT_TRUE(store_team(*db, t));
  }
  std::optional<Team> stored() {
    auto db = st->db->lock();
    auto t = load_stored_team(*db);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : std::nullopt;
  }
  std::optional<std::string> setting(const std::string& key) {
    auto db = st->db->lock();
    auto v = read_setting(*db, key);
    return v ? *v : std::nullopt;
  }
  void set(const std::string& key, const std::string& value) {
    auto db = st->db->lock();
    ASSERT_TRUE(write_setting(*db, key, value));
  }

  TempDir dir;
  std::shared_ptr<AppState> st = open_app_state_for_testing(dir.path());
  FakeMaker fake;
  FakeMakerHttps https{fake};
  MakerService svc = default_maker_service();
  std::shared_ptr<Dispatcher> d = std::make_shared<Dispatcher>(st, 4);
};

}  // namespace tv::test
