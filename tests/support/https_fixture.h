#pragma once
// Local HTTPS servers that stand in for public internet services.  A test
// names the public host a server plays; the certificate of the harness CA
// (tests/harness/mkcerts.sh) carries that name, and the agents of the
// program reach the server only through the test seam of the testing build
// (set_http_test_routes: libcurl's connect-to and the CA file).
// Debian's cpp-httplib is a compiled library built with TLS support (its
// pkg-config flags define CPPHTTPLIB_OPENSSL_SUPPORT for every user).
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_agent.h"
#include "support/loopback.h"
#include "support/test_support.h"

namespace tv::test {

// The host names a fixture server may play.  One certificate serves them
// all, made once per test program.
inline const std::vector<std::string>& fixture_host_names() {
  static const std::vector<std::string> names = {
      "cloudflare-dns.com", "dns.google",         "site.test",         "other.test",        "www.site.test",
      "api.quenmark.com",   "update.quenmark.com", "quenmark.github.io", "leads.test",
      "rdap.org",           "web.archive.org",     "tranco-list.eu"};
  return names;
}

inline const std::filesystem::path& fixture_cert_dir() {
  static TempDir dir;
  static const bool made = [] {
    std::string cmd = std::string("sh '") + TARVELO_SOURCE_DIR + "/tests/harness/mkcerts.sh' '" +
                      dir.path().string() + "'";
    for (const auto& n : fixture_host_names()) cmd += " " + n;
    cmd += " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mkcerts.sh failed");
    return true;
  }();
  (void)made;
  return dir.path();
}

// Proxies of the environment would carry the fixture requests off the
// loopback; the tests of the agents run without them.
inline void clear_proxy_environment() {
  for (const char* n :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    ::unsetenv(n);
}

// One HTTPS server on 127.0.0.1 with a port of the system's choosing.
// Register handlers on server() before start().
class FixtureHttpsServer {
 public:
  FixtureHttpsServer()
      : svr_(std::make_unique<httplib::SSLServer>((fixture_cert_dir() / "server.pem").c_str(),
                                                  (fixture_cert_dir() / "server.key").c_str())) {
    // One request per connection: a connection kept open would hold one of
    // the server's threads while the parallel lookups wait for another.
    svr_->set_keep_alive_max_count(1);
    svr_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    svr_->set_socket_options([this](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_fd_ = sock;
    });
  }
  ~FixtureHttpsServer() { stop(); }

  httplib::SSLServer& server() { return *svr_; }

  void start() {
    port_ = svr_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fixture server: no port");
    // The library listens with a backlog of 5: the parallel lookups of one
    // check would overflow it and wait a second for the SYN to be resent.
    if (listen_fd_ >= 0) ::listen(listen_fd_, 128);
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    for (int i = 0; i < 500 && !svr_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop() {
    if (thread_.joinable()) {
      svr_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  // The connect-to entry that sends requests for https://host to this server.
  std::string route(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::SSLServer> svr_;
  std::thread thread_;
  int port_ = 0;
  int listen_fd_ = -1;
};

// A loopback port on which nothing listens: connections are refused.
inline int closed_loopback_port() {
  uint16_t port = 0;
  int fd = listen_on_loopback(1, port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Two loopback servers no route leads to, a plain one and an HTTPS one
// (whose certificate names 127.0.0.1 and localhost, so a request that
// reached it would be answered): where a hostile redirect points.  They
// count every connection they accept and every request they answer; the
// answer is one a registration lookup would take.
class Victims {
 public:
  Victims() {
    auto count = [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content(R"({"events":[{"eventAction":"registration","eventDate":"2001-01-01"}]})",
                      "application/json");
    };
    plain_.new_task_queue = [this] { return new CountingQueue(connections_); };
    secure_.server().new_task_queue = [this] { return new CountingQueue(connections_); };
    plain_.Get(".*", count);
    secure_.server().Get(".*", count);
    plain_port_ = plain_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { plain_.listen_after_bind(); });
    secure_.start();
    for (int i = 0; i < 500 && !plain_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Victims() {
    plain_.stop();
    thread_.join();
  }
  int hits() const { return hits_; }
  int connections() const { return connections_; }
  int plain_port() const { return plain_port_; }
  int secure_port() const { return secure_.port(); }

 private:
  // The library hands each accepted connection to its task queue: counted
  // there, before a byte of TLS or HTTP.
  class CountingQueue : public httplib::TaskQueue {
   public:
    explicit CountingQueue(std::atomic<int>& n) : n_(n) {}
    void enqueue(std::function<void()> fn) override {
      ++n_;
      pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

   private:
    std::atomic<int>& n_;
    httplib::ThreadPool pool_{4};
  };

  std::atomic<int> hits_{0}, connections_{0};
  httplib::Server plain_;
  FixtureHttpsServer secure_;
  std::thread thread_;
  int plain_port_ = 0;
};

// Routes the given connect-to entries for the agents made while it lives,
// trusting the fixture CA.
class HttpRoutes {
 public:
  explicit HttpRoutes(std::vector<std::string> connect_to) {
    set_http_test_routes(std::move(connect_to), (fixture_cert_dir() / "ca.pem").string());
  }
  ~HttpRoutes() { set_http_test_routes({}, ""); }
  HttpRoutes(const HttpRoutes&) = delete;
  HttpRoutes& operator=(const HttpRoutes&) = delete;
};

}  // namespace tv::test
