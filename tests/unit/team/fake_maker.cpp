/*
 * Implements the fake's request routing and its small in-memory team service. handle records each
 * call, then answers from the script queue for its key if one is waiting, and otherwise from the
 * API, the per-host configuration or the sign-up host. as_transport parses a URL into the same
 * FakeCall, so tests without a network take the same path. handle and the public members lock mu_,
 * and api, team_of and team_with run under the lock that handle holds.
 */
#include "fake_maker.h"

using nlohmann::json;

namespace tv::test {

namespace {

// Returns the text after "Bearer " when the header starts with it, otherwise the empty string,
// which api treats as no token.
std::string bearer(const std::string& authorization) {
  const std::string p = "Bearer ";
  return authorization.rfind(p, 0) == 0 ? authorization.substr(p.size()) : "";
}

FakeAnswer json_answer(int status, const json& body) { return {status, body.dump()}; }

}  // namespace

// A call matches by its API action, or, when it has no action, by its path. So "/signup" finds
// sign-up posts and a config path finds configuration fetches.
std::vector<FakeCall> FakeMaker::calls_of(const std::string& action) const {
  std::lock_guard lk(mu_);
  std::vector<FakeCall> out;
  for (const auto& c : calls_)
    if (c.action == action || (c.action.empty() && c.path == action)) out.push_back(c);
  return out;
}

std::string FakeMaker::add_team(const std::string& name, bool active) {
  std::lock_guard lk(mu_);
  // The invite code is "KODE" followed by the counter padded to four digits: a counter of 7 gives
  // KODE0007.
  std::string code = "KODE" + std::string(4 - std::to_string(next_code_).size(), '0') +
                     std::to_string(next_code_);
  ++next_code_;
  // The only member is "other-token", so this installation's token joins as a second, non-admin
  // member.
  teams_[code] = FakeTeam{name, code, active, {{"other-token", "Sari"}}};
  return code;
}

// Returns the first team in code order that holds the token among its members.
FakeMaker::FakeTeam* FakeMaker::team_with(const std::string& token) {
  for (auto& [code, t] : teams_)
    for (const auto& m : t.members)
      if (m.first == token) return &t;
  return nullptr;
}

json FakeMaker::team_of(const std::string& token) const {
  // The member at index 0 is reported as admin and the others as member; "members" is the current
  // member count.
  for (const auto& [code, t] : teams_)
    for (size_t i = 0; i < t.members.size(); ++i)
      if (t.members[i].first == token)
        return json{{"name", t.name},
                    {"role", i == 0 ? "admin" : "member"},
                    {"member_name", t.members[i].second},
                    {"members", t.members.size()},
                    {"active", t.active},
                    {"invite_code", t.code}};
  return nullptr;
}

FakeAnswer FakeMaker::api(const FakeCall& call) {
  const std::string token = bearer(call.authorization);
  // Every action needs a bearer token; without one the reply is 401 before the body is looked at.
  if (token.empty()) return json_answer(401, {{"error", "Token tidak dikenal."}});
  // Parses without throwing. A body that is unparsable or not an object, including an array, gets
  // 400.
  json body = json::parse(call.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return json_answer(400, {{"error", "Bukan JSON."}});
  const std::string& a = call.action;
  // Creates a team whose first and only member, hence its admin, is the caller; a missing
  // team_name or member_name becomes an empty string.
  if (a == "team_create") {
    std::string code = "KODE" + std::string(4 - std::to_string(next_code_).size(), '0') +
                       std::to_string(next_code_);
    ++next_code_;
    teams_[code] = FakeTeam{body.value("team_name", ""), code, true,
                            {{token, body.value("member_name", "")}}};
    return json_answer(200, {{"team", team_of(token)}});
  }
  if (a == "team_join") {
    // The code must match an existing key exactly, so blanks around it find no team and give 404.
    auto it = teams_.find(body.value("code", ""));
    if (it == teams_.end()) return json_answer(404, {{"error", "Kode undangan tidak ditemukan."}});
    it->second.members.emplace_back(token, body.value("member_name", ""));
    return json_answer(200, {{"team", team_of(token)}});
  }
  if (a == "team_leave") {
    // Leaving removes the token from the first team that holds it, and the reply has team null
    // even when the token was in no team.
    if (FakeTeam* t = team_with(token))
      std::erase_if(t->members, [&](const auto& m) { return m.first == token; });
    return json_answer(200, {{"team", nullptr}});
  }
  if (a == "team_status") return json_answer(200, {{"team", team_of(token)}});
  if (a == "team_dashboard") {
    FakeTeam* t = team_with(token);
    if (!t) return json_answer(403, {{"error", "Belum bergabung dengan tim."}});
    return json_answer(200, {{"url", "https://dash.test/t/" + t->code}});
  }
  // team_check ignores the domains sent and returns whatever set_matches last stored.
  if (a == "team_check") return json_answer(200, {{"matches", matches_}});
  if (a == "team_sync") {
    FakeTeam* t = team_with(token);
    // An upload needs membership and an active team. The inactive reply carries the refreshed team
    // so the client can store it.
    if (!t) return json_answer(403, {{"error", "Belum bergabung dengan tim."}, {"team", nullptr}});
    if (!t->active) return json_answer(403, {{"error", "Tim tidak aktif."}, {"team", team_of(token)}});
    return json_answer(200, {{"ok", true}});
  }
  return json_answer(404, {{"error", "Aksi tidak dikenal."}});
}

FakeAnswer FakeMaker::handle(const FakeCall& call) {
  std::lock_guard lk(mu_);
  calls_.push_back(call);
  // Scripts are keyed by action on the API host and by path on other hosts; an empty queue falls
  // through to the service.
  const std::string key = call.host == kApiHost ? call.action : call.path;
  if (auto it = script_.find(key); it != script_.end() && !it->second.empty()) {
    FakeAnswer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  if (call.host == kApiHost && call.path == "/api/v1.php" && call.method == "POST") return api(call);
  if (call.method == "GET" && call.path.ends_with("/config.json")) {
    auto it = config_.find(call.host);
    // A host with no configuration entry, or one set to nullopt, answers 404.
    if (it != config_.end() && it->second) return {200, *it->second};
    return {404, "<html>not found</html>"};
  }
  if (call.host == kLeadsHost && call.method == "POST") return {200, "terima kasih"};
  return {404, "<html>not found</html>"};
}

MakerHttp FakeMaker::as_transport() {
  return [this](const MakerRequest& req) -> Result<MakerReply> {
    FakeCall call;
    std::string rest = req.url;
    // Only https URLs are handled. The host is the text between the scheme and the first slash,
    // and only a query starting with "a=" yields an action.
    if (rest.rfind("https://", 0) != 0) return fail("Unsupported protocol");
    rest = rest.substr(8);
    const size_t slash = rest.find('/');
    call.host = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (size_t q = path.find('?'); q != std::string::npos) {
      std::string query = path.substr(q + 1);
      path = path.substr(0, q);
      if (query.rfind("a=", 0) == 0) call.action = query.substr(2);
    }
    call.path = path;
    call.method = req.post ? "POST" : "GET";
    for (const auto& [k, v] : req.headers)
      if (k == "Authorization") call.authorization = v;
    call.content_type = req.content_type;
    call.body = req.body;
    FakeAnswer a = handle(call);
    // A hang becomes an immediate time-out failure; this transport does not wait for release.
    if (a.hang) return fail("Operation timed out");
    MakerReply r;
    r.status = a.status;
    // A cut-off reply keeps the first half of the body, for example 10 bytes of a 20-byte body,
    // and is marked incomplete.
    r.body = a.cut_off ? a.body.substr(0, a.body.size() / 2) : a.body;
    r.complete = !a.cut_off;
    return r;
  };
}

}  // namespace tv::test
