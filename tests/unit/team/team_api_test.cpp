// The stored team, the client of the maker's API and the team commands,
// against the fake of the maker's service on loopback HTTPS.
#include <httplib.h>

#include <atomic>
#include <regex>

#include "team/api_client.h"
#include "team/team_sync.h"
#include "team_fixture.h"

using namespace tv;
using namespace tv::test;
using nlohmann::json;

namespace {

// The two fixed ends of the unreachable message. The detail between them varies with the failure.
constexpr const char* kUnreachablePrefix = "Server Tarvelo tidak bisa dihubungi (";
constexpr const char* kUnreachableSuffix = "). Cek koneksi internet.";

// True only when s has both ends and at least one character between them, so prefix plus suffix
// alone does not count.
bool unreachable_text(const std::string& s) {
  return s.starts_with(kUnreachablePrefix) && s.ends_with(kUnreachableSuffix) &&
         s.size() > std::string(kUnreachablePrefix).size() + std::string(kUnreachableSuffix).size();
}

}  // namespace

TEST(TeamRecord, ReadsObjectsAndSixValueArraysOnly) {
  // Team's fields are positional: name, role, member_name, members, active, invite_code.
  const Team full{"Tim A", "admin", "Budi", 3, true, std::nullopt};
  struct Case {
    const char* text;
    // The outer optional says whether the text is readable; the inner one holds the team and is
    // empty for a readable null.
    std::optional<std::optional<Team>> want;  // none: unreadable
  };
  // A readable team needs the first five keys with exact types. invite_code may be absent, null or
  // any string, even an empty one, and unknown keys are ignored. A duplicate key, a fractional
  // member count, a string for active, or an array of other than six values is refused.
  const Case cases[] = {
      {R"(null)", std::optional<Team>()},
      {R"({"name":"Tim A","role":"admin","member_name":"Budi","members":3,"active":true})", full},
      {R"({"name":"Tim A","role":"admin","member_name":"Budi","members":3,"active":true,"invite_code":null,"x":[1]})",
       full},
      {R"(["Tim A","admin","Budi",3,true,null])", full},
      {R"({"name":"Tim A","role":"admin","member_name":"Budi","members":3,"active":true,"invite_code":""})",
       Team{"Tim A", "admin", "Budi", 3, true, std::string()}},
      {R"({"name":"Tim A","role":"admin","member_name":"Budi","members":3.5,"active":true})", {}},
      {R"({"name":"Tim A","role":"admin","member_name":"Budi","members":3})", {}},
      {R"({"name":"Tim A","role":"admin","member_name":"Budi","members":3,"active":"ya"})", {}},
      {R"({"name":"Tim A","name":"B","role":"admin","member_name":"Budi","members":3,"active":true})", {}},
      {R"(["Tim A","admin","Budi",3,true])", {}},
      {R"(["Tim A","admin","Budi",3,true,null,1])", {}},
      {R"("Tim A")", {}},
  };
  for (const auto& c : cases) {
    auto r = read_team(c.text);
    if (!c.want) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, *c.want) << c.text;
  }
  // team_view nests the team under "team" and writes an absent invite_code as null, in this key
  // order.
  EXPECT_EQ(dump_json(team_view(full)),
            R"({"team":{"name":"Tim A","role":"admin","member_name":"Budi","members":3,"active":true,"invite_code":null}})");
  EXPECT_EQ(dump_json(team_view(std::nullopt)), R"({"team":null})");
}

TEST_F(TeamTest, TheStoredTeamSurvivesAReopenAndTeamCurrentAnswersItWithoutARequest) {
  // With nothing stored, the view holds a null team.
  EXPECT_EQ(call("team_current").value_json, R"({"team":null})");
  store(sample_team());
  // A new state object on the same folder: a restart.
  auto again = open_app_state_for_testing(dir.path());
  {
    // Reading through the second state object shows the team was written to the database, not only
    // held in memory.
    auto db = again->db->lock();
    auto t = load_stored_team(*db);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, sample_team());
  }
  // Answered from the stored team; the zero-call check below confirms that no request is made.
  Answer a = call("team_current");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value_json,
            R"({"team":{"name":"Tim Lama","role":"member","member_name":"Budi","members":4,"active":true,"invite_code":"LAMA0001"}})");
  set(kStoredTeamKey, "{kaput");
  // A stored value that is not JSON makes team_current fail rather than answer null.
  EXPECT_FALSE(call("team_current").ok);
  EXPECT_EQ(fake.calls().size(), 0u);
}

TEST_F(TeamTest, RequestBodiesAreCompactWithSortedKeysAndCarryTheMembersBearerToken) {
  // Team and member names are trimmed, including the ideographic space U+3000, before they go into
  // the body.
  Answer a = call("team_create", R"({"teamName":"  Tim Maju\u3000","memberName":"\tBudi Santoso "})");
  ASSERT_TRUE(a.ok) << a.error;
  const std::string code = stored()->invite_code.value();
  // The invite code is sent untrimmed, so the blanks around it make the fake's exact lookup miss.
  const std::string join_args = R"({"code":" )" + code + R"( ","memberName":" Ani "})";
  a = call("team_join", join_args);
  EXPECT_FALSE(a.ok) << "the code is sent with its blanks, and the fake knows none such";
  EXPECT_EQ(a.error, "Kode undangan tidak ditemukan.");
  // Leaving clears the stored team. The team stored afterwards gives check_duplicates a team, so
  // it asks the service.
  ASSERT_TRUE(call("team_leave").ok);
  fake.add_team("Tim Lain", true);
  store(sample_team());
  ASSERT_TRUE(call("check_duplicates", R"({"domain":" WWW.Contoh.CO.ID "})").ok);

  auto body_of = [&](const std::string& action) {
    auto c = fake.calls_of(action);
    return c.empty() ? std::string("<none>") : c.front().body;
  };
  // Keys come out sorted, member_name before team_name, and the text has no spaces.
  EXPECT_EQ(body_of("team_create"), R"({"member_name":"Budi Santoso","team_name":"Tim Maju"})");
  EXPECT_EQ(body_of("team_join"), R"({"code":" )" + code + R"( ","member_name":"Ani"})");
  EXPECT_EQ(body_of("team_leave"), "{}");
  EXPECT_EQ(body_of("team_check"), R"({"domains":["contoh.co.id"]})");
  // The upload that followed the creation: its body's keys are sorted too.
  ASSERT_EQ(fake.count("team_sync"), 1u);
  // The upload that followed creation sent empty daily and prospects lists.
  EXPECT_EQ(body_of("team_sync"), R"({"daily":[],"prospects":[]})");

  const auto calls = fake.calls();
  ASSERT_FALSE(calls.empty());
  // The member token is 64 lowercase hex characters, and each recorded call must carry it as its
  // bearer token.
  const std::string token = setting(kMemberTokenKey).value_or("");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  // Whatever the action, each request is a POST to the one API path with a JSON content type.
  for (const auto& c : calls) {
    EXPECT_EQ(c.host, FakeMaker::kApiHost);
    EXPECT_EQ(c.path, "/api/v1.php");
    EXPECT_EQ(c.method, "POST");
    EXPECT_EQ(c.content_type, "application/json");
    EXPECT_EQ(c.authorization, "Bearer " + token) << c.action;
  }
}

TEST_F(TeamTest, RepliesWithAndWithoutTeamForEveryStatus) {
  // The replacement team; unlike the sample team, it is inactive.
  const Team fresh{"Tim Baru", "admin", "Ani", 1, false, std::nullopt};
  const std::string fresh_json =
      R"({"name":"Tim Baru","role":"admin","member_name":"Ani","members":1,"active":false})";
  // What a reply should do to the stored team: keep it, clear it, or replace it.
  enum class Effect { kept, cleared, replaced };
  struct Variant {
    std::string member;  // the reply's member "team", with its comma, or ""
    Effect effect;
  };
  // The fourth variant's team has 3.5 members, which cannot be read, so the stored team is left as
  // it was.
  const Variant variants[] = {
      {"", Effect::kept},
      {R"(,"team":null)", Effect::cleared},
      {R"(,"team":)" + fresh_json, Effect::replaced},
      {R"(,"team":{"name":"X","role":"admin","member_name":"Y","members":3.5,"active":true})",
       Effect::kept},
  };
  // Each combination starts from a freshly stored sample team. The reply's team member is applied
  // whatever the status, 3xx and 5xx included.
  for (int status : {200, 201, 300, 400, 403, 409, 500}) {
    for (const auto& v : variants) {
      // The error is either a JSON string, which becomes the message, or the number 7, which falls
      // back to the status text.
      for (const char* error : {R"("Ditolak.")", "7"}) {
        SCOPED_TRACE(testing::Message() << status << " " << v.member << " " << error);
        store(sample_team());
        fake.script("team_dashboard",
                    {status, std::string(R"({"url":"https://dash.test/x","error":)") + error +
                                 v.member + "}"});
        auto r = team_dashboard_url(*st, svc);
        if (status == 200) {
          ASSERT_TRUE(r) << r.error();
          EXPECT_EQ(*r, "https://dash.test/x") << "a 200 reply's \"error\" is not looked at";
        } else {
          ASSERT_FALSE(r);
          // Only a quoted error is used as the message; any other error value gives the generic
          // text with the status code.
          const bool text = error[0] == '"';
          EXPECT_EQ(r.error(), text ? std::string("Ditolak.")
                                    : fmt::format("Server menolak permintaan (HTTP {}).", status));
        }
        const std::optional<Team> want = v.effect == Effect::kept ? sample_team()
                                         : v.effect == Effect::cleared    ? std::nullopt
                                                                          : std::optional(fresh);
        EXPECT_EQ(stored(), want);
      }
    }
  }
}

TEST_F(TeamTest, CutOffAndForeignBodiesCountAsNull) {
  store(sample_team());
  // 200 with a body cut off after the head, or not JSON, or JSON with trailing text.
  for (FakeAnswer a : {FakeAnswer{200, R"({"url":"https://dash.test/x","team":null})", true},
                       FakeAnswer{200, "<html>ok</html>"},
                       FakeAnswer{200, R"({"url":"https://dash.test/x"} x)"},
                       FakeAnswer{200, R"({"url":7})"}}) {
    // None of these 200 replies has a usable url: one is cut off, one is not JSON, one has text
    // after the object, one has a non-string url. Each gives the incomplete-reply text.
    fake.script("team_dashboard", a);
    auto r = call("team_dashboard_url");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Jawaban server tidak lengkap.") << a.body;
  }
  EXPECT_EQ(stored(), sample_team()) << "a cut-off \"team\": null is not read";
  fake.script("team_dashboard", {200, R"({"url":""})"});
  // An empty url is still a string and is returned as it is.
  EXPECT_EQ(call("team_dashboard_url").value_json, R"("")");
  // A rejection whose body is cut off or is a page: the status text.
  fake.script("team_leave", {403, R"({"error":"Ditolak."})", true});
  // When a rejection's error cannot be read, because the body is cut off or is HTML, the status
  // text is reported instead.
  EXPECT_EQ(call("team_leave").error, "Server menolak permintaan (HTTP 403).");
  fake.script("team_leave", {500, "<html><h1>Internal Server Error</h1></html>"});
  EXPECT_EQ(call("team_leave").error, "Server menolak permintaan (HTTP 500).");
}

TEST_F(TeamTest, CreateJoinAndLeaveFollowTheService) {
  // The creator becomes admin of a one-member team, and the returned view equals the view of what
  // was stored.
  Answer a = call("team_create", R"({"teamName":"Tim Maju","memberName":"Budi"})");
  ASSERT_TRUE(a.ok) << a.error;
  auto view = json::parse(a.value_json);
  EXPECT_EQ(view["team"]["role"], "admin");
  EXPECT_EQ(view["team"]["members"], 1);
  EXPECT_EQ(fake.count("team_sync"), 1u) << "creating runs one upload";
  EXPECT_EQ(dump_json(team_view(stored())), a.value_json);

  a = call("team_leave");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value_json, R"({"team":null})");
  EXPECT_EQ(stored(), std::nullopt);

  // The added team is inactive. So the upload after joining asks team_status first, finds the team
  // still inactive and sends nothing, and the team_sync count stays at the one from creation.
  const std::string code = fake.add_team("Tim Lain", false);
  a = call("team_join", R"({"code":")" + code + R"(","memberName":"Ani"})");
  ASSERT_TRUE(a.ok) << a.error;
  view = json::parse(a.value_json);
  EXPECT_EQ(view["team"]["name"], "Tim Lain");
  EXPECT_EQ(view["team"]["active"], false);
  // The upload of an inactive team refreshes it first and sends nothing.
  EXPECT_EQ(fake.count("team_status"), 1u);
  EXPECT_EQ(fake.count("team_sync"), 1u);

  // A failing upload after a join is not reported.
  fake.set_all_active(true);
  ASSERT_TRUE(call("team_leave").ok);
  // The upload after this join fails with 500, yet the join succeeds; the count shows the upload
  // was attempted.
  fake.script("team_sync", {500, "{}"});
  a = call("team_join", R"({"code":")" + code + R"(","memberName":"Ani"})");
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(fake.count("team_sync"), 2u);
}

TEST_F(TeamTest, SyncNowAnswersFalseWithoutATeamAndTheUploadsOutcomeWithOne) {
  // Without a team the answer is false and no request is made.
  EXPECT_EQ(call("team_sync_now").value_json, "false");
  EXPECT_EQ(fake.calls().size(), 0u);

  ASSERT_TRUE(call("team_create", R"({"teamName":"T","memberName":"M"})").ok);
  EXPECT_EQ(call("team_sync_now").value_json, "true");
  EXPECT_TRUE(setting("team_last_sync").has_value());

  // Rejected while the team stays active: the rejection's text.
  fake.script("team_sync", {429, R"({"error":"Terlalu sering."})"});
  // A rejection that leaves the team active reports the service's own error text.
  EXPECT_EQ(call("team_sync_now").error, "Terlalu sering.");
  // Rejected and the reply says the team is now inactive: false.
  fake.set_all_active(false);
  // The fake now answers with a 403 and an inactive team. The stored team is replaced, and the
  // answer is false rather than an error.
  EXPECT_EQ(call("team_sync_now").value_json, "false");
  EXPECT_FALSE(stored()->active);
  // An inactive team is refreshed first; reported active again, it uploads.
  fake.set_all_active(true);
  const size_t before = fake.count("team_sync");
  // The stored team is inactive, so team_status is asked first; it now reports active, so exactly
  // one upload follows.
  EXPECT_EQ(call("team_sync_now").value_json, "true");
  EXPECT_EQ(fake.count("team_sync"), before + 1);
  // A failed refresh is the answer.
  store(sample_team(false));
  // A failed status refresh ends the command with that error before any upload.
  fake.script("team_status", {503, ""});
  EXPECT_EQ(call("team_sync_now").error, "Server menolak permintaan (HTTP 503).");
}

TEST_F(TeamTest, OfflineEveryCommandAnswersPromptlyWithTheUnreachableText) {
  // Routes all three hosts to ports from closed_loopback_port(), so each connection is refused
  // straight away.
  set_http_test_routes(
      {std::string(FakeMaker::kApiHost) + ":443:127.0.0.1:" + std::to_string(closed_loopback_port()),
       std::string(FakeMaker::kPrimaryHost) + ":443:127.0.0.1:" + std::to_string(closed_loopback_port()),
       std::string(FakeMaker::kFallbackHost) + ":443:127.0.0.1:" + std::to_string(closed_loopback_port())},
      (fixture_cert_dir() / "ca.pem").string());
  store(sample_team());
  // All the commands are timed together, and the whole set must finish in under a second.
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"team_create", R"({"teamName":"T","memberName":"M"})"},
           {"team_join", R"({"code":"K","memberName":"M"})"},
           {"team_leave", "{}"},
           {"team_dashboard_url", "{}"},
           {"team_sync_now", "{}"}}) {
    Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_TRUE(unreachable_text(a.error)) << name << ": " << a.error;
  }
  // These three degrade differently: an empty list, false, and submit_optin's own unreachable text
  // instead of the team one.
  EXPECT_EQ(call("check_duplicates", R"({"domain":"contoh.com"})").value_json, "[]");
  EXPECT_EQ(call("optin_available").value_json, "false");
  EXPECT_EQ(call("submit_optin",
                 R"({"form":{"email":"a@b.co","name":"","role":"","volume":"","company":"","consent":true}})")
                .error,
            "Server sedang tidak bisa dihubungi. Coba lagi nanti.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "a refused connection is answered at once";
  // None of the failures touched the stored team.
  EXPECT_EQ(stored(), sample_team());
}

TEST_F(TeamTest, AHangingServiceIsCutOffByTheTimeOut) {
  store(sample_team());
  // With hang set, the fake holds the reply, so the client's own time-out has to end the request.
  fake.script("team_dashboard", {200, "{}", false, true});
  const auto t0 = std::chrono::steady_clock::now();
  Answer a = call("team_dashboard_url");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(unreachable_text(a.error)) << a.error;
  // The request must last about api_timeout: no less than 100 ms under it and less than 2 s over
  // it.
  EXPECT_GE(took, svc.api_timeout - 100ms);
  EXPECT_LT(took, svc.api_timeout + 2s);
}

// Neither an api_base that is not https nor a redirect of the service
// reaches a plain server, and a redirect never carries a POST (the
// statistics upload's body) to another host; one on the service's own host
// over https is followed with the body.
TEST_F(TeamTest, NoPlainServerAndNoOtherHostReceivesARequestOfTheService) {
  // A plain HTTP server on loopback that counts every POST; the test ends by requiring that it saw
  // none.
  httplib::Server plain;
  std::atomic<int> hits{0};
  plain.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(R"({"url":"http://evil"})", "application/json");
  });
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });
  // Three api_base values that are not used: an http base, an https base with a leading blank, and
  // an upper-case scheme. Each request goes to the built-in address instead.
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(port) + "/api/v1.php",
                                  " https://127.0.0.1:" + std::to_string(port) + "/api/v1.php",
                                  std::string("HTTPS://") + FakeMaker::kLeadsHost + "/x"}) {
    set("api_base", base);
    fake.script("team_dashboard", {200, R"({"url":"https://dash.test/ok"})"});
    Answer a = call("team_dashboard_url");
    ASSERT_TRUE(a.ok) << base << ": " << a.error;
    EXPECT_EQ(a.value_json, R"("https://dash.test/ok")");
  }
  auto calls = fake.calls();
  // Three calls were recorded, all to the built-in API host.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c.host, FakeMaker::kApiHost) << "the built-in address";

  // The service's own name on port 80 leads to the plain server.
  https.route_also({std::string(FakeMaker::kApiHost) + ":80:127.0.0.1:" + std::to_string(port)});
  set("api_base", "");
  // An upload body that must not reach any other host.
  const json upload = {{"prospects", {"rahasia@prospek.test"}}};
  const std::string api = std::string("https://") + FakeMaker::kApiHost + "/api/v1.php";
  // Each of these redirects must fail with the unreachable text: http on the same name, the plain
  // server by address, another https host on the same path, and another https host on a different
  // path.
  for (const auto& [status, location] : std::vector<std::pair<int, std::string>>{
           {307, std::string("http://") + FakeMaker::kApiHost + "/api/v1.php?a=team_sync"},
           {308, "http://127.0.0.1:" + std::to_string(port) + "/api/v1.php?a=team_sync"},
           {307, std::string("https://") + FakeMaker::kLeadsHost + "/api/v1.php?a=team_sync"},
           {302, std::string("https://") + FakeMaker::kLeadsHost + "/collect"}}) {
    SCOPED_TRACE(location);
    FakeAnswer moved{status, ""};
    moved.location = location;
    fake.script("team_sync", moved);
    auto r = api_request(*st, svc, "team_sync", upload);
    EXPECT_FALSE(r);
    if (!r) { EXPECT_TRUE(unreachable_text(r.error())) << r.error(); }
  }
  // A redirect to the same https host is followed, and its POST carries the same body even though
  // the query's action changes.
  FakeAnswer here{307, ""};
  here.location = api + "?a=team_status";
  fake.script("team_sync", here);
  EXPECT_TRUE(api_request(*st, svc, "team_sync", upload));
  plain.stop();
  t.join();
  EXPECT_EQ(hits.load(), 0);
  calls = fake.calls();
  // The three earlier calls, the four refused redirects, then the final redirect and the request
  // that followed it.
  ASSERT_EQ(calls.size(), 3u + 4u + 2u);
  for (const auto& c : calls) EXPECT_EQ(c.host, FakeMaker::kApiHost);
  EXPECT_EQ(calls.back().action, "team_status");
  EXPECT_EQ(calls.back().body, api_body_text(upload)) << "followed on the same host with the body";
}

TEST_F(TeamTest, AnHttpsApiBaseIsUsedAsStoredFromTheNextRequestOn) {
  std::vector<std::string> urls;
  MakerService capture = svc;
  // Records each URL instead of sending it and answers a complete 200 with an empty object.
  capture.http = [&](const MakerRequest& r) -> Result<MakerReply> {
    urls.push_back(r.url);
    return MakerReply{200, "{}", true};
  };
  ASSERT_TRUE(api_request(*st, capture, "team_leave", json::object()));
  set("api_base", "https://example.test/v2.php?k=1");
  ASSERT_TRUE(api_request(*st, capture, "team_leave", json::object()));
  set("api_base", "");
  ASSERT_TRUE(api_request(*st, capture, "team_leave", json::object()));
  // A stored https base is used as written, with "?a=" appended even when it already has a query;
  // clearing it returns to the built-in address.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://api.quenmark.com/api/v1.php?a=team_leave",
                                            "https://example.test/v2.php?k=1?a=team_leave",
                                            "https://api.quenmark.com/api/v1.php?a=team_leave"}));
}
