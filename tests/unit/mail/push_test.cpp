// The IDLE watcher's waits and the supervisor's table, with an injected
// sleeper so the back-off runs in milliseconds.  A scripted IMAP server
// stands in for what a real one will not do on demand: lack IDLE, or accept
// the login and then refuse IDLE.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts.h"
#include "mail/imap/session.h"
#include "mail/push.h"
#include "support/test_support.h"
#include "unit/mail/scripted_imap.h"

using namespace tv;
using mailtest::ScriptedImap;
using namespace std::chrono_literals;

namespace {

class PushWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    set_credential_store(std::make_shared<MemoryCredentialStore>());
    state_ = test::open_app_state_for_testing(dir_.path());
    saved_ = imap_timeouts();
    set_imap_timeouts({2s, 2s, 2s});
    account_.id = 41;
    account_.email = "watch@example.test";
    account_.username = "watch@example.test";
    account_.imap_host = "127.0.0.1";
    account_.imap_security = "none";
  }
  void TearDown() override { set_imap_timeouts(saved_); }

  // Records every pause; sets the stop flag once `limit` pauses were asked
  // for (0: never).
  PushOptions recording(size_t limit) {
    PushOptions o;
    o.sleep = [this, limit](const std::atomic<bool>*, double s) {
      std::lock_guard lk(mu_);
      sleeps_.push_back(s);
      if (limit && sleeps_.size() >= limit) stop_->store(true);
    };
    return o;
  }
  std::vector<double> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

  test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  ImapTimeouts saved_;
  Account account_;
  Flag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::vector<double> sleeps_;
};

TEST_F(PushWatcher, ServerWithoutIdleEndsTheWatcher) {
  ScriptedImap server({"IMAP4rev1 LITERAL+", ""});
  account_.imap_port = server.port();
  ASSERT_TRUE(store_password(account_.id, "pw"));
  EXPECT_EQ(push_watcher(state_, account_, stop_, recording(0)), WatcherEnd::no_idle);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.words(), (std::vector<std::string>{"LOGIN", "CAPABILITY", "LOGOUT"}));
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(PushWatcher, RefusedIdleRightAfterConnectingBacksOff) {
  ScriptedImap server({});
  account_.imap_port = server.port();
  ASSERT_TRUE(store_password(account_.id, "pw"));
  // The login works, IDLE is refused: without the back-off this would be a
  // tight reconnect loop against the server.
  EXPECT_EQ(push_watcher(state_, account_, stop_, recording(4)), WatcherEnd::stopped);
  EXPECT_EQ(sleeps(), (std::vector<double>{15, 30, 60, 120}));
  EXPECT_EQ(server.connections(), 4);
}

TEST_F(PushWatcher, LongConnectedPhaseReconnectsAtOnce) {
  ScriptedImap server({});
  account_.imap_port = server.port();
  ASSERT_TRUE(store_password(account_.id, "pw"));
  server.on_connect = [this](int n) {
    if (n == 3) stop_->store(true);
  };
  // Every connected phase counts as long enough: a failure after it is
  // followed by a new connection without a pause.
  auto o = recording(0);
  o.healthy_after = 0ms;
  EXPECT_EQ(push_watcher(state_, account_, stop_, o), WatcherEnd::stopped);
  EXPECT_TRUE(sleeps().empty());
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(PushWatcher, WaitsForPasswordAndUpdate) {
  // No password stored: one attempt every 60 s, no connection.
  account_.imap_port = 1;
  EXPECT_EQ(push_watcher(state_, account_, stop_, recording(2)), WatcherEnd::stopped);
  EXPECT_EQ(sleeps(), (std::vector<double>{60, 60}));

  // While an update installs: 5 s steps, the password is not even read.
  sleeps_.clear();
  stop_->store(false);
  state_->updating->store(true);
  EXPECT_EQ(push_watcher(state_, account_, stop_, recording(3)), WatcherEnd::stopped);
  EXPECT_EQ(sleeps(), (std::vector<double>{5, 5, 5}));
}

TEST(PushWait, WaitOrStopReturnsEarlyOnStop) {
  std::atomic<bool> stop{false};
  auto t0 = std::chrono::steady_clock::now();
  wait_or_stop(&stop, 0.2);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  std::thread setter([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  t0 = std::chrono::steady_clock::now();
  wait_or_stop(&stop, 30);
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(PushSupervisor, KeepsOneWatcherPerAccountAndReplacesChangedOnes) {
  std::vector<std::pair<int64_t, Flag>> started;
  PushSupervisor sup([&](const Account& a, Flag stop) { started.emplace_back(a.id, stop); });
  auto acc = [](int64_t id, const std::string& host) {
    Account a;
    a.id = id;
    a.email = "u" + std::to_string(id) + "@example.test";
    a.username = a.email;
    a.imap_host = host;
    a.imap_port = 993;
    a.imap_security = "ssl";
    return a;
  };
  sup.reconcile({acc(1, "a.test"), acc(2, "b.test")});
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(sup.table().at(1).first, "a.test|993|ssl|u1@example.test|u1@example.test");

  // Unchanged connection settings (the name and signature do not count).
  Account renamed = acc(1, "a.test");
  renamed.name = "Nama baru";
  renamed.signature = "Salam";
  sup.reconcile({renamed, acc(2, "b.test")});
  EXPECT_EQ(started.size(), 2u);
  EXPECT_FALSE(started[0].second->load());

  // A new host replaces account 2's watcher; account 1 is gone.
  sup.reconcile({acc(2, "c.test")});
  EXPECT_TRUE(started[0].second->load());
  EXPECT_TRUE(started[1].second->load());
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].first, 2);
  EXPECT_FALSE(started[2].second->load());

  // An unreadable list counts as empty: every watcher is asked to stop.
  sup.reconcile({});
  EXPECT_TRUE(started[2].second->load());
  EXPECT_TRUE(sup.table().empty());
}

}  // namespace
