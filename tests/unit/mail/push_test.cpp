// The IDLE watcher's waits and the supervisor's table, with an injected
// sleeper so the back-off runs in milliseconds.  A scripted IMAP server
// stands in for what a real one will not do on demand: lack IDLE, or accept
// the login and then refuse IDLE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

using namespace tv;
using namespace std::chrono_literals;

namespace {

// Answers each connection in turn from a table of replies by command word.
// Every wait is bounded; the server stops with the object.
class ScriptedImap {
 public:
  struct Script {
    std::string capability = "IMAP4rev1 IDLE";
    // Reply to IDLE; empty: a normal continuation.
    std::string idle_reply = "NO IDLE not allowed now";
  };

  explicit ScriptedImap(Script s) : script_(std::move(s)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedImap() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> words() {
    std::lock_guard lk(mu_);
    return words_;
  }
  // Called with the number of the connection just accepted (from 1).
  std::function<void(int)> on_connect;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      if (on_connect) on_connect(connections_);
      talk(c);
      ::close(c);
    }
  }
  void send(int c, const std::string& s) { (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
  void talk(int c) {
    send(c, "* OK scripted\r\n");
    std::string buf;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      auto nl = buf.find("\r\n");
      if (nl == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char b[2048];
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) return;
        buf.append(b, static_cast<size_t>(n));
        continue;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      auto sp = line.find(' ');
      std::string tag = line.substr(0, sp);
      std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
      std::string word = rest.substr(0, rest.find(' '));
      {
        std::lock_guard lk(mu_);
        words_.push_back(word);
      }
      if (word == "LOGIN") {
        send(c, tag + " OK Logged in\r\n");
      } else if (word == "CAPABILITY") {
        send(c, "* CAPABILITY " + script_.capability + "\r\n" + tag + " OK done\r\n");
      } else if (word == "SELECT") {
        send(c, "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK [READ-WRITE] done\r\n");
      } else if (word == "NOOP") {
        send(c, tag + " OK done\r\n");
      } else if (word == "IDLE") {
        send(c, tag + " " + script_.idle_reply + "\r\n");
      } else if (word == "LOGOUT") {
        send(c, "* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      } else {
        send(c, tag + " BAD unknown\r\n");
      }
    }
  }

  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> words_;
  std::thread thread_;
};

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
