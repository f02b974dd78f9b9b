#pragma once
// Shared pieces of the sending tests: accounts on the harness peers, reading
// a delivered message back over IMAP, and a scripted SMTP peer for the
// failures a real server will not produce on demand (silence, odd replies).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts.h"
#include "mail/imap/session.h"
#include "support/peers.h"
#include "support/loopback.h"

namespace tvsend {

using namespace std::chrono_literals;

// The harness CA is trusted through SSL_CERT_FILE, by the IMAP client and by
// the SMTP transport, which passes the variable on to libcurl.
inline void trust_harness_ca() {
  if (const auto* p = tv::test::peers()) setenv("SSL_CERT_FILE", p->ca_file.c_str(), 1);
}

// An account of a harness user. `smtp_security` picks the matching port
// unless `smtp_port` is given.
inline tv::Account harness_account(const std::string& email, const std::string& smtp_security,
                                   int smtp_port = 0, const std::string& imap_security = "ssl") {
  const auto& p = *tv::test::peers();
  tv::Account a;
  a.id = 0;
  a.name = "Pengirim Uji";
  a.email = email;
  a.username = email;
  a.imap_host = p.imap_host;
  a.imap_security = imap_security;
  a.imap_port = static_cast<uint16_t>(imap_security == "none" || imap_security == "starttls"
                                          ? p.imap_port
                                          : p.imaps_port);
  a.smtp_host = p.smtp_host;
  a.smtp_security = smtp_security;
  if (smtp_port == 0)
    smtp_port = smtp_security == "none"       ? p.smtp_port
                : smtp_security == "starttls" ? p.smtp_starttls_port
                                              : p.smtp_tls_port;
  a.smtp_port = static_cast<uint16_t>(smtp_port);
  a.signature = "";
  return a;
}

// The raw bytes of the message with this Message-ID in `user`'s INBOX, read
// over IMAP with the program's own client; waits a little for delivery.
inline tv::Result<std::string> fetch_over_imap(const std::string& user,
                                               const std::string& message_id) {
  const auto& p = *tv::test::peers();
  tv::Account acc = harness_account(user, "ssl");
  for (int attempt = 0; attempt < 50; ++attempt) {
    TV_ASSIGN(tv::ImapSession s, tv::open_imap_session(acc, p.password(user)));
    TV_TRY(s.examine("INBOX"));
    TV_ASSIGN(auto uids, tv::find_uids_by_message_id(s, message_id));
    if (uids.size() > 1) return tv::fail("more than one copy delivered");
    if (uids.size() == 1) {
      TV_ASSIGN(auto items, s.uid_fetch(tv::format_uid_set(uids), "(UID BODY.PEEK[])"));
      (void)s.logout();
      for (const auto& it : items)
        if (it.uid == uids[0] && it.body) return *it.body;
      return tv::fail("fetched no body");
    }
    (void)s.logout();
    std::this_thread::sleep_for(100ms);
  }
  return tv::fail("not delivered");
}

// A scripted SMTP peer on 127.0.0.1 (plain TCP). It serves connections one
// after another until stopped; every wait is bounded.
class ScriptedSmtp {
 public:
  struct Script {
    bool silent = false;  // accept and never say a word
    std::string auth_reply = "235 2.7.0 Authentication successful";
    std::string noop_reply = "250 2.0.0 OK";
    std::optional<std::string> quit_reply = "221 2.0.0 Bye";  // none: close without a reply
    // DATA: stop reading the message for good, or read it at this pace
    // (bytes per 100 ms; 0 = as fast as it comes).
    bool stall_in_data = false;
    size_t data_pace = 0;
  };

  explicit ScriptedSmtp(Script s) : script_(std::move(s)) {
    uint16_t port = 0;
    fd_ = tv::test::listen_on_loopback(8, port);
    port_ = port;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSmtp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Command lines received, AUTH payloads replaced by "AUTH ...".
  std::vector<std::string> commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }
  // Bytes of message content received before the terminator (about).
  size_t data_bytes() {
    std::lock_guard lk(mu_);
    return data_bytes_;
  }

 private:
  bool wait_readable(int fd, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  std::optional<std::string> read_line(int fd, std::string& buf) {
    for (int i = 0; i < 200; ++i) {
      if (auto nl = buf.find("\r\n"); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return line;
      }
      if (!wait_readable(fd, 10s)) return std::nullopt;
      char tmp[1024];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<size_t>(n));
    }
    return std::nullopt;
  }
  // Reads the message up to its terminating dot line, as the script says.
  bool read_data(int fd, std::string& buf) {
    if (script_.stall_in_data) {
      while (!stop_) std::this_thread::sleep_for(20ms);
      return false;
    }
    for (int i = 0; i < 100000 && !stop_; ++i) {
      if (buf.find("\r\n.\r\n") != std::string::npos) {
        std::lock_guard lk(mu_);
        data_bytes_ += buf.find("\r\n.\r\n");
        buf.erase(0, buf.find("\r\n.\r\n") + 5);
        return true;
      }
      if (!wait_readable(fd, 10s)) return false;
      size_t want = script_.data_pace ? script_.data_pace : 1 << 20;
      std::string tmp(want, '\0');
      ssize_t n = ::recv(fd, tmp.data(), tmp.size(), 0);
      if (n <= 0) return false;
      // Keep only a tail: enough to find the terminator across reads.
      if (buf.size() > 16) {
        std::lock_guard lk(mu_);
        data_bytes_ += buf.size() - 16;
        buf.erase(0, buf.size() - 16);
      }
      buf.append(tmp.data(), static_cast<size_t>(n));
      if (script_.data_pace) std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void say(int fd, const std::string& line) {
    std::string out = line + "\r\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  void record(const std::string& line) {
    std::lock_guard lk(mu_);
    commands_.push_back(line.rfind("AUTH", 0) == 0 ? "AUTH ..." : line);
  }
  void serve() {
    while (!stop_) {
      if (!wait_readable(fd_, 100ms)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (script_.silent) {
        while (!stop_ && wait_readable(c, 100ms)) {
          char tmp[256];
          if (::recv(c, tmp, sizeof tmp, 0) <= 0) break;
        }
        while (!stop_) std::this_thread::sleep_for(20ms);
        ::close(c);
        continue;
      }
      converse(c);
      ::close(c);
    }
  }
  void converse(int c) {
    std::string buf;
    say(c, "220 scripted ESMTP");
    for (int i = 0; i < 50; ++i) {
      auto line = read_line(c, buf);
      if (!line) return;
      record(*line);
      std::string verb = line->substr(0, line->find(' '));
      if (verb == "EHLO") {
        say(c, "250-scripted");
        say(c, "250 AUTH PLAIN");
      } else if (verb == "AUTH") {
        if (line->size() <= std::string("AUTH PLAIN").size()) {
          say(c, "334 ");
          if (!read_line(c, buf)) return;
        }
        say(c, script_.auth_reply);
      } else if (verb == "MAIL" || verb == "RCPT") {
        say(c, "250 2.1.0 OK");
      } else if (verb == "DATA") {
        say(c, "354 go ahead");
        if (!read_data(c, buf)) return;
        say(c, "250 2.0.0 queued");
      } else if (verb == "NOOP") {
        say(c, script_.noop_reply);
      } else if (verb == "QUIT") {
        if (script_.quit_reply) say(c, *script_.quit_reply);
        return;
      } else {
        say(c, "502 5.5.2 not here");
      }
    }
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> commands_;
  size_t data_bytes_ = 0;
};

}  // namespace tvsend
