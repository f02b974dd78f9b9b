#pragma once
// The two DNS-over-HTTPS resolvers played by loopback HTTPS servers: each
// answers from a fixture zone in the resolvers' JSON form, or as a test
// tells it to (a server failure, a body that is not JSON, ...).
#include "support/https_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/json.h"

namespace tv::test {

// Records of the fixture zone: name and type ("TXT", "MX") to answers.
struct ZoneRecord {
  int64_t type;
  std::string data;
};

inline ZoneRecord txt(const std::string& text) { return {16, "\"" + text + "\""}; }

class DnsZone {
 public:
  void add(const std::string& name, const std::string& type, std::vector<ZoneRecord> records) {
    auto& v = records_[{name, type}];
    v.insert(v.end(), records.begin(), records.end());
  }
  // A name whose every question gets a server failure (status 2).
  void fail(const std::string& name) { failing_.insert(name); }

  // The JSON reply to one question; a name without records does not exist.
  std::string reply(const std::string& name, const std::string& type) const {
    json out;
    if (failing_.count(name)) {
      out["Status"] = 2;
      return out.dump();
    }
    auto it = records_.find({name, type});
    bool exists = it != records_.end();
    for (const auto& [key, recs] : records_)
      if (key.first == name) exists = true;
    out["Status"] = exists ? 0 : 3;
    out["Answer"] = json::array();
    if (it != records_.end())
      for (const auto& r : it->second)
        out["Answer"].push_back({{"name", name}, {"type", r.type}, {"TTL", 300}, {"data", r.data}});
    return out.dump();
  }

 private:
  std::map<std::pair<std::string, std::string>, std::vector<ZoneRecord>> records_;
  std::set<std::string> failing_;
};

// What one resolver answers: HTTP status and body for a name and type; a
// status of 300 to 399 redirects to the address in the body.
using Resolve = std::function<std::pair<int, std::string>(const std::string& name,
                                                          const std::string& type)>;

class DohResolvers {
 public:
  DohResolvers() {
    clear_proxy_environment();
    serve(first_, "/dns-query", 0);
    serve(second_, "/resolve", 1);
    first_.start();
    second_.start();
    answer_from_both(DnsZone());
  }

  // Both resolvers answer from the zone.
  void answer_from_both(DnsZone zone) {
    auto z = std::make_shared<DnsZone>(std::move(zone));
    set(0, [z](const std::string& n, const std::string& t) { return std::pair{200, z->reply(n, t)}; });
    set(1, [z](const std::string& n, const std::string& t) { return std::pair{200, z->reply(n, t)}; });
  }
  // Resolver 0 (first) or 1 (second) answers so.
  void set(int which, Resolve r) {
    std::lock_guard lk(mu_);
    resolve_[which] = std::move(r);
  }

  // Connect-to entries for both, or with the first resolver refusing
  // connections.
  std::vector<std::string> routes() const {
    return {first_.route("cloudflare-dns.com"), second_.route("dns.google")};
  }
  std::vector<std::string> routes_first_refusing() const {
    return {"cloudflare-dns.com:443:127.0.0.1:" + std::to_string(closed_loopback_port()),
            second_.route("dns.google")};
  }

  int asked(int which) const { return count_[which].load(); }
  void reset_counts() {
    count_[0] = 0;
    count_[1] = 0;
  }
  // The questions the resolvers were asked, in arrival order.
  std::vector<std::string> questions() const {
    std::lock_guard lk(mu_);
    return questions_;
  }
  void clear_questions() {
    std::lock_guard lk(mu_);
    questions_.clear();
  }

 private:
  void serve(FixtureHttpsServer& s, const std::string& path, int which) {
    s.server().Get(path, [this, which](const httplib::Request& req, httplib::Response& res) {
      ++count_[which];
      Resolve r;
      {
        std::lock_guard lk(mu_);
        r = resolve_[which];
        questions_.push_back(req.get_param_value("name") + " " + req.get_param_value("type"));
      }
      if (req.get_header_value("Accept") != "application/dns-json") {
        res.status = 415;
        return;
      }
      auto [status, body] = r(req.get_param_value("name"), req.get_param_value("type"));
      if (status >= 300 && status < 400) return res.set_redirect(body, status);
      res.status = status;
      res.set_content(body, "application/dns-json");
    });
  }

  FixtureHttpsServer first_, second_;
  mutable std::mutex mu_;
  Resolve resolve_[2];
  std::atomic<int> count_[2] = {0, 0};
  std::vector<std::string> questions_;
};

// A suite whose tests share two loopback resolvers, started once for the
// suite; each test's agents are routed to them.
class DohSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns_ = new DohResolvers(); }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  static inline DohResolvers* dns_ = nullptr;
  HttpRoutes routes_{dns_->routes()};
};

}  // namespace tv::test
