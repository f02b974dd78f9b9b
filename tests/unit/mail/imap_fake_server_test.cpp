// The IMAP session against a scripted server on loopback, for what a real
// server will not do on demand: hang, refuse in odd ways, send malformed or
// injected data.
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

#include "mail/imap/session.h"
#include "support/loopback.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

// This is the separator placed between the address and the cause in connect error texts.
const char kEmDash[] = "\xE2\x80\x94";

// One scripted connection: the script runs on the server's thread and talks
// to the client with these calls, every wait bounded.
class FakeConn {
 public:
  // The fd is owned by FakeServer, which closes it. FakeConn only reads from it and writes to it.
  explicit FakeConn(int fd) : fd_(fd) {}
  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may write only part of the data, so the loop resends the rest. MSG_NOSIGNAL makes a
      // closed peer return an error instead of raising SIGPIPE, and any error ends the send
      // silently.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // The next line from the client without CRLF; empty on time-out or close.
  std::string read_line(std::chrono::milliseconds timeout = 5s) {
    // The deadline is fixed once, so the timeout bounds the whole call and not each wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto at = buf_.find("\r\n");
      if (at != std::string::npos) {
        std::string line = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        // Every complete line is recorded in the server's shared list under its mutex, because the
        // test thread reads that list through FakeServer::lines.
        std::lock_guard<std::mutex> lk(*mu_);
        lines_->push_back(line);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      // poll waits only for the time that is left. Both a time-out and an error give the empty
      // string.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      // A zero result means the client closed the connection.
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Says nothing until the client goes away (or the bound passes).
  void hang(std::chrono::milliseconds bound = 10s) {
    // Reads in 50 ms slices and throws the data away, so the client's writes never block. It
    // returns early as soon as recv reports close or an error.
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char b[4096];
        if (::recv(fd_, b, sizeof b, 0) <= 0) return;
      }
    }
  }
  // Greeting and a successful LOGIN.
  void greet_and_login() {
    send("* OK fake ready\r\n");
    // The LOGIN line's content is not checked; only its tag is used to answer OK.
    std::string login = read_line();
    send(tag_of(login) + " OK Logged in\r\n");
  }
  // Returns the text before the first space, or the whole line when it has no space.
  static std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

  // FakeServer sets these before the script runs. read_line dereferences them, so a FakeConn used
  // without them must not read lines.
  std::mutex* mu_ = nullptr;
  std::vector<std::string>* lines_ = nullptr;

 private:
  int fd_;
  std::string buf_;
};

class FakeServer {
 public:
  explicit FakeServer(std::function<void(FakeConn&)> script) {
    listen_fd_ = test::listen_on_loopback(4, port_);
    // The thread waits up to 10 s for one client. stop_ is checked after poll because the
    // destructor shuts down the listening socket to wake that wait.
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0 || stop_) return;
      // Only one connection is accepted per server. Each table row builds a new FakeServer.
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // accepted_ lets a test prove that the client never connected.
      accepted_ = true;
      client_fd_ = fd;
      FakeConn c(fd);
      c.mu_ = &mu_;
      c.lines_ = &lines_;
      // When the script returns, the connection is shut down. The client then sees the close,
      // which the closing cases rely on.
      script(c);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
  ~FakeServer() {
    // Setting stop_ and shutting down the listener wakes the thread if it is still waiting to
    // accept. The join comes before the closes, so the thread is done with both fds first.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  bool accepted() const { return accepted_; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    // Returns a copy under the lock, so callers can iterate over it while the server thread is
    // still appending.
    return lines_;
  }

 private:
  int listen_fd_ = -1;
  int client_fd_ = -1;
  uint16_t port_ = 0;
  // stop_ and accepted_ are atomic because one thread writes them and the other reads them.
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

class ImapFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session timeouts are global. They are saved, shortened so that the time-out cases end
    // within seconds, and restored in TearDown so that other tests see the old values.
    saved_ = imap_timeouts();
    set_imap_timeouts({2s, 300ms, 1s});
  }
  void TearDown() override { set_imap_timeouts(saved_); }

  // Builds an account on loopback at the fake server's port. The default security "none" keeps TLS
  // out of the way for the plain cases.
  static Account account(uint16_t port, const std::string& security = "none") {
    Account a;
    a.imap_host = "127.0.0.1";
    a.imap_port = port;
    a.imap_security = security;
    a.username = "alice@example.test";
    return a;
  }
  // The full connect error text expected from open_imap_session: a fixed lead text, host and port,
  // the separator and the cause.
  static std::string connect_text(uint16_t port, const std::string& cause) {
    return fmt::format("Gagal terhubung ke server IMAP 127.0.0.1:{} {} {}", port, kEmDash, cause);
  }

  ImapTimeouts saved_;
};

TEST_F(ImapFakeServer, ConnectFailuresTable) {
  struct Case {
    const char* name;
    std::string security;
    std::function<void(FakeConn&)> script;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"silent server", "none", [](FakeConn& c) { c.hang(); }, "timed out waiting for the server"},
      {"BYE greeting", "none", [](FakeConn& c) { c.send("* BYE Too many connections\r\n"); },
       "the server refused the connection: Too many connections"},
      {"tagged greeting", "none", [](FakeConn& c) { c.send("A1 OK hello\r\n"); },
       "unexpected greeting from the server"},
      {"malformed greeting", "none", [](FakeConn& c) { c.send("* OK [ALERT hello\r\n"); },
       "malformed response from the server: expected ']' after a response code at byte 17"},
      {"closed before the greeting ended", "none", [](FakeConn& c) { c.send("* OK rea"); },
       "connection closed by the server"},
      {"STARTTLS not offered", "starttls",
       [](FakeConn& c) {
         c.send("* OK ready\r\n");
         std::string cap = c.read_line();
         c.send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + FakeConn::tag_of(cap) + " OK done\r\n");
         c.read_line(1s);  // anything the client still sends is recorded
       },
       "StartTls is not available on the server"},
      {"PREAUTH before STARTTLS", "starttls", [](FakeConn& c) { c.send("* PREAUTH welcome\r\n"); },
       "the server sent PREAUTH before STARTTLS"},
      {"data injected after the STARTTLS answer", "starttls",
       [](FakeConn& c) {
         c.send("* OK ready\r\n");
         std::string cap = c.read_line();
         c.send("* CAPABILITY IMAP4rev1 STARTTLS\r\n" + FakeConn::tag_of(cap) + " OK done\r\n");
         std::string st = c.read_line();
         // The tagged OK and an extra untagged line are sent together. The extra line therefore
         // reaches the client before any TLS handshake, and the client must reject it.
         c.send(FakeConn::tag_of(st) + " OK Begin TLS\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n");
         c.hang(2s);
       },
       "the server sent data before the TLS handshake"},
      {"plain text where TLS was expected", "ssl", [](FakeConn& c) {
         c.send("* OK ready\r\n");
         c.hang(2s);
       },
       "TLS handshake failed: error:0A00010B:SSL routines::wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    auto s = open_imap_session(account(server.port(), c.security), "pw");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), connect_text(server.port(), c.cause));
    // In every failure case, no LOGIN line may reach the server, so credentials are never sent
    // before the failure.
    for (const auto& line : server.lines()) EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
  }

  // Nothing listening at all.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t closed_port = ntohs(a.sin_port);
  ::close(fd);
  auto refused = open_imap_session(account(closed_port), "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), connect_text(closed_port, "Connection refused (os error 111)"));
}

TEST_F(ImapFakeServer, LoginFailures) {
  {
    // The server reads LOGIN and then stays silent, so the time-out appears inside the login
    // failure text.
    FakeServer server([](FakeConn& c) {
      c.send("* OK ready\r\n");
      c.read_line();
      c.hang();
    });
    auto s = open_imap_session(account(server.port()), "pw");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Login IMAP ditolak: timed out waiting for the server. Cek username dan App Password.");
  }
  {
    // The server's text of a NO, without its response code.
    FakeServer server([](FakeConn& c) {
      c.send("* OK ready\r\n");
      std::string login = c.read_line();
      // The bracketed response code is dropped from the error, and only the server's free text is
      // kept.
      c.send(FakeConn::tag_of(login) + " NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n");
    });
    auto s = open_imap_session(account(server.port()), "pw");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "Login IMAP ditolak: Invalid credentials (Failure). Cek username dan App Password.");
    // The client uses tag A1 for LOGIN here and sends the user and password as quoted strings.
    EXPECT_EQ(server.lines(), std::vector<std::string>{"A1 LOGIN \"alice@example.test\" \"pw\""});
  }
  // A line break in a login field is refused before any connection is made.
  for (auto [user, pass] : {std::pair<std::string, std::string>{"alice\r\nA2 SELECT x", "pw"},
                            {"alice", "pw\n"}, {"alice", std::string("p\0w", 3)}}) {
    FakeServer server([](FakeConn& c) { c.hang(1s); });
    Account a = account(server.port());
    a.username = user;
    auto s = open_imap_session(a, pass);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "Login IMAP ditolak: the username or password contains a line break. Cek username dan App Password.");
    EXPECT_FALSE(server.accepted());
  }
}

TEST_F(ImapFakeServer, MalformedAnswersLeaveTheSessionUnusable) {
  struct Case {
    const char* name;
    std::string answer;  // what the server sends after SELECT
    std::string error;   // start of the error text
  };
  const std::vector<Case> cases = {
      {"unterminated FETCH", "* 1 FETCH (UID\r\n", "malformed response from the server: "},
      {"number beyond 32 bits", "* 99999999999 EXISTS\r\n", "malformed response from the server: number out of range"},
      {"unknown tag", "B7 OK done\r\n", "response with an unknown tag from the server"},
      {"continuation without a literal", "+ go ahead\r\n", "unexpected continuation from the server"},
      {"huge literal", "* LIST () \"/\" {99999999999}\r\n", "malformed response from the server: literal too large"},
      {"closed mid-response", "* 3 EXI", "connection closed by the server"},
      {"BYE then closed", "* BYE shutting down\r\n", "the server closed the connection: shutting down"},
      {"silence", "", "timed out waiting for the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures c by reference; the server thread is joined when server goes out of
    // scope at the end of each iteration.
    FakeServer server([&](FakeConn& conn) {
      conn.greet_and_login();
      conn.read_line();
      if (!c.answer.empty()) conn.send(c.answer);
      // The two closing cases let the script return so the connection shuts at once. All other
      // cases keep it open, so the failure must come from the answer itself.
      if (c.name != std::string("closed mid-response") && c.name != std::string("BYE then closed")) conn.hang(2s);
    });
    auto s = open_imap_session(account(server.port()), "pw");
    ASSERT_TRUE(s) << s.error();
    auto sel = s->select("INBOX");
    ASSERT_FALSE(sel);
    // Only the start of the error text is compared, because the detail after the prefix varies
    // between cases.
    EXPECT_EQ(sel.error().rfind(c.error, 0), 0u) << sel.error();
    // Out of step with the server: nothing more is sent or read.
    EXPECT_FALSE(s->usable());
    // Once the session is out of step, later calls return the stored error instead of talking to
    // the server.
    auto again = s->noop();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), sel.error());
  }
}

TEST_F(ImapFakeServer, IdleIgnoresStillHereAndEndsOnBye) {
  FakeServer server([](FakeConn& c) {
    c.greet_and_login();
    std::string sel = c.read_line();
    // The SELECT answer carries 4 EXISTS and a UIDVALIDITY of 77 as a response code. The test
    // expects none of it to land in the unsolicited queue.
    c.send("* 4 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 77] ok\r\n" + FakeConn::tag_of(sel) +
           " OK [READ-WRITE] done\r\n");
    std::string idle = c.read_line();
    // "* OK Still here" during IDLE must not wake the client, so the 500 ms wait ends as a
    // time-out.
    c.send("+ idling\r\n* OK Still here\r\n");
    c.read_line();  // DONE
    // The 5 EXISTS comes after DONE and before the tagged OK, so idle_done puts it in the queue.
    c.send("* 5 EXISTS\r\n" + FakeConn::tag_of(idle) + " OK Idle completed\r\n");
    std::string idle2 = c.read_line();
    c.send("+ idling\r\n");
    // A FETCH update during IDLE wakes the wait as a change.
    c.send("* 2 FETCH (FLAGS (\\Seen))\r\n");
    c.read_line();  // DONE
    c.send(FakeConn::tag_of(idle2) + " OK Idle completed\r\n");
    c.read_line();
    // BYE during IDLE is reported as IdleWake::closed, a success value, not as an error.
    c.send("+ idling\r\n* BYE Server shutting down\r\n");
    c.hang(2s);
  });
  auto s = open_imap_session(account(server.port()), "pw");
  ASSERT_TRUE(s) << s.error();
  auto info = s->select("INBOX");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->exists, 4u);
  EXPECT_EQ(info->uid_validity, 77u);
  EXPECT_TRUE(s->take_unsolicited().empty());

  ASSERT_TRUE(s->idle_start());
  auto quiet = s->idle_wait(500ms);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(*quiet, IdleWake::timeout);
  ASSERT_TRUE(s->idle_done());
  // What arrived while leaving IDLE waits in the queue.
  auto queued = s->take_unsolicited();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, imap::Type::exists);
  EXPECT_EQ(queued[0].number, 5u);

  ASSERT_TRUE(s->idle_start());
  auto flagged = s->idle_wait();
  ASSERT_TRUE(flagged) << flagged.error();
  EXPECT_EQ(*flagged, IdleWake::change);
  ASSERT_TRUE(s->idle_done());
  EXPECT_TRUE(s->take_unsolicited().empty());  // the change that woke it was handed over

  ASSERT_TRUE(s->idle_start());
  auto bye = s->idle_wait();
  ASSERT_TRUE(bye) << bye.error();
  EXPECT_EQ(*bye, IdleWake::closed);
}

}  // namespace
