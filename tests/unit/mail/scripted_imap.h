#pragma once
// A scripted IMAP server on loopback for what a real one will not do on
// demand (lack IDLE, refuse it right after the login, send a FETCH about
// another message in the middle of an answer).  Connections are served one
// after another; every wait is bounded and the server stops with the object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace mailtest {

class ScriptedImap {
 public:
  // Given the tag and the command after it, the whole reply (tagged line
  // included); none for the default reply.  LOGOUT always ends the
  // connection.
  using Handler = std::function<std::optional<std::string>(const std::string& tag, const std::string& command)>;

  struct Script {
    std::string capability = "IMAP4rev1 IDLE";
    // Reply to IDLE after the tag.
    std::string idle_reply = "NO IDLE not allowed now";
    Handler handler;
  };

  explicit ScriptedImap(Script s) : script_(std::move(s)) {
    fd_ = tv::test::listen_on_loopback(8, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedImap() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // The command words received, in order.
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
  static void send(int c, const std::string& s) { (void)::send(c, s.data(), s.size(), MSG_NOSIGNAL); }

  std::string reply(const std::string& tag, const std::string& command, const std::string& word) {
    if (script_.handler)
      if (auto r = script_.handler(tag, command)) return *r;
    if (word == "CAPABILITY") return "* CAPABILITY " + script_.capability + "\r\n" + tag + " OK done\r\n";
    if (word == "SELECT") return "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK [READ-WRITE] done\r\n";
    if (word == "IDLE") return tag + " " + script_.idle_reply + "\r\n";
    if (word == "LOGOUT") return "* BYE bye\r\n" + tag + " OK done\r\n";
    if (word == "LOGIN" || word == "NOOP") return tag + " OK done\r\n";
    return tag + " BAD unknown\r\n";
  }

  void talk(int c) {
    send(c, "* OK scripted\r\n");
    std::string buf;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      auto nl = buf.find("\r\n");
      if (nl == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char b[4096];
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) return;
        buf.append(b, static_cast<size_t>(n));
        continue;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      auto sp = line.find(' ');
      std::string tag = line.substr(0, sp);
      std::string command = sp == std::string::npos ? "" : line.substr(sp + 1);
      std::string word = command.substr(0, command.find(' '));
      if (word == "UID") word += " " + command.substr(4, command.find(' ', 4) - 4);
      {
        std::lock_guard lk(mu_);
        words_.push_back(word);
      }
      send(c, reply(tag, command, word));
      if (word == "LOGOUT") return;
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

}  // namespace mailtest
