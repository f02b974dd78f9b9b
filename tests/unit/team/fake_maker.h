#pragma once
// A stateful fake of the maker's services for the team tests: the JSON API
// by action (teams, members recognised by their bearer token, statistics
// uploads, duplicate matches), the remote configuration on the two update
// hosts, and the sign-up endpoint.  Failures are scripted per action or
// path: a status with a body, a body cut off after the head, a hang.
//
// The same fake answers in two ways: as a MakerHttp function (no network,
// for tests of the logic around a request) and behind a loopback HTTPS
// server reached through the program's own HTTP client.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "team/maker_http.h"

namespace tv::test {

struct FakeCall {
  std::string host;
  std::string method;
  std::string path;    // without the query
  std::string action;  // the query's "a", for the API
  std::string authorization;
  std::string content_type;
  std::string body;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  bool cut_off = false;  // the head and half the body, then the connection ends
  bool hang = false;     // no answer until the fake is released
  std::string location;  // behind HTTPS: a redirect there with `status`
};

class FakeMaker {
 public:
  static constexpr const char* kApiHost = "api.quenmark.com";
  static constexpr const char* kPrimaryHost = "update.quenmark.com";
  static constexpr const char* kFallbackHost = "quenmark.github.io";
  static constexpr const char* kLeadsHost = "leads.test";

  ~FakeMaker() { release(); }

  // The answer of one request, from the script first, else the service.
  FakeAnswer handle(const FakeCall& call);

  // Scripts the next answer of an action (API) or a path (other hosts).
  void script(const std::string& action_or_path, FakeAnswer a) {
    std::lock_guard lk(mu_);
    script_[action_or_path].push_back(std::move(a));
  }
  // The remote configuration of a host: none gives 404.
  void set_config(const std::string& host, std::optional<std::string> body) {
    std::lock_guard lk(mu_);
    config_[host] = std::move(body);
  }
  // Team matches the service reports for "team_check".
  void set_matches(nlohmann::json matches) {
    std::lock_guard lk(mu_);
    matches_ = std::move(matches);
  }
  // Marks every team (in)active.
  void set_all_active(bool active) {
    std::lock_guard lk(mu_);
    for (auto& [code, t] : teams_) t.active = active;
  }
  // Makes a team with a member not of this installation; returns its code.
  std::string add_team(const std::string& name, bool active);

  std::vector<FakeCall> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<FakeCall> calls_of(const std::string& action) const;
  size_t count(const std::string& action) const { return calls_of(action).size(); }
  // Ends every hang.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits while a hang is scripted; bounded so a test never blocks for good.
  void wait_hang() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [this] { return released_; });
  }

  // The fake as a transport without a network.
  MakerHttp as_transport();

 private:
  struct FakeTeam {
    std::string name;
    std::string code;
    bool active = true;
    std::vector<std::pair<std::string, std::string>> members;  // token, name
  };
  FakeAnswer api(const FakeCall& call);
  nlohmann::json team_of(const std::string& token) const;
  FakeTeam* team_with(const std::string& token);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<FakeCall> calls_;
  std::map<std::string, std::deque<FakeAnswer>> script_;
  std::map<std::string, std::optional<std::string>> config_;
  std::map<std::string, FakeTeam> teams_;  // by invite code
  nlohmann::json matches_ = nlohmann::json::array();
  int next_code_ = 0;
};

}  // namespace tv::test
