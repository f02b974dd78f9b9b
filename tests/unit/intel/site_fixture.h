#pragma once
// A prospect's web site played by loopback servers: an HTTPS server for
// https://site.test, https://www.site.test and https://other.test and a
// plain one for http://site.test, both answering from one table of pages
// keyed by address, plus a loopback server no route leads to (the address
// a hostile site points at), which counts every request it gets.
#include "support/https_fixture.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tv::test {

struct FixtureReply {
  int status = 200;
  std::string body;
  std::string type = "text/html; charset=utf-8";
  std::string location;  // a redirect when set
  int delay_ms = 0;
};

class FixtureWeb {
 public:
  FixtureWeb() {
    clear_proxy_environment();
    https_.server().Get(".*", [this](const httplib::Request& q, httplib::Response& r) {
      answer("https", q, r);
    });
    http_.Get(".*", [this](const httplib::Request& q, httplib::Response& r) {
      answer("http", q, r);
    });
    victim_.Get(".*", [this](const httplib::Request&, httplib::Response& r) {
      std::lock_guard lk(mu_);
      ++victim_hits_;
      r.set_content("<title>inside</title><loc>https://site.test/x</loc> admin@site.test",
                    "text/html");
    });
    https_.start();
    http_port_ = http_.bind_to_any_port("127.0.0.1");
    victim_port_ = victim_.bind_to_any_port("127.0.0.1");
    http_thread_ = std::thread([this] { http_.listen_after_bind(); });
    victim_thread_ = std::thread([this] { victim_.listen_after_bind(); });
    for (int i = 0; i < 500 && !(http_.is_running() && victim_.is_running()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FixtureWeb() {
    http_.stop();
    victim_.stop();
    http_thread_.join();
    victim_thread_.join();
  }

  // The connect-to entries that lead the fixture hosts here.
  std::vector<std::string> routes() const {
    const std::string plain = ":80:127.0.0.1:" + std::to_string(http_port_);
    return {https_.route("site.test"), https_.route("www.site.test"), https_.route("other.test"),
            "site.test" + plain, "www.site.test" + plain};
  }

  // `address` is scheme, host and path, e.g. "https://site.test/robots.txt".
  void set(const std::string& address, FixtureReply reply) {
    std::lock_guard lk(mu_);
    pages_[address] = std::move(reply);
  }
  void set_page(const std::string& address, std::string body, std::string type = "text/html") {
    set(address, FixtureReply{200, std::move(body), std::move(type)});
  }
  // Every other address answers so (404 unless set).
  void set_default(FixtureReply reply) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(reply);
  }
  void clear() {
    std::lock_guard lk(mu_);
    pages_.clear();
    fallback_ = FixtureReply{404, "not here"};
    hits_.clear();
    victim_hits_ = 0;
  }

  std::vector<std::string> hits() const {
    std::lock_guard lk(mu_);
    return hits_;
  }
  int victim_hits() const {
    std::lock_guard lk(mu_);
    return victim_hits_;
  }
  int victim_port() const { return victim_port_; }

 private:
  void answer(const std::string& scheme, const httplib::Request& q, httplib::Response& r) {
    std::string host = q.get_header_value("Host");
    if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    const std::string key = scheme + "://" + host + q.path;
    FixtureReply reply;
    {
      std::lock_guard lk(mu_);
      hits_.push_back(key);
      auto it = pages_.find(key);
      reply = it != pages_.end() ? it->second : fallback_;
    }
    if (reply.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    if (!reply.location.empty()) {
      r.set_redirect(reply.location);
      return;
    }
    r.status = reply.status;
    r.set_content(reply.body, reply.type);
  }

  FixtureHttpsServer https_;
  httplib::Server http_;
  httplib::Server victim_;
  std::thread http_thread_, victim_thread_;
  int http_port_ = 0, victim_port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, FixtureReply> pages_;
  FixtureReply fallback_{404, "not here"};
  std::vector<std::string> hits_;
  int victim_hits_ = 0;
};

}  // namespace tv::test
