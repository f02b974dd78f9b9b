// The duplicate-prospect check and the sign-up form, against the fake of
// the maker's services on loopback HTTPS.
#include "core/encoding.h"
#include "team/duplicates.h"
#include "team/optin.h"
#include "team_fixture.h"
#include "unit/outreach/outreach_fixture.h"

using namespace tv;
using namespace tv::test;
using nlohmann::json;

namespace {

class Duplicates : public TeamTest {
 protected:
  void SetUp() override {
    add_own_account();
    auto db = st->db->lock();
    rec(*db, "t1", "ani@contoh.co.id", "Q1", 100);
    rec(*db, "t2", "budi@WWW.Contoh.co.id", "", 200);
    rec(*db, "t3", "cici@blog.contoh.co.id", "Q1", 300);  // a sub-domain: no match
    rec(*db, "t4", "dedi@contoh.co.id", "Q3", 50);
    // A free-mail address; the gmail.com checks below show such a domain never matches.
    rec(*db, "t5", "eka@gmail.com", "Q1", 60);
    // t4's sent message dated 900 becomes its last_out and puts it first in kLocal. t1's message
    // at 950 is in the inbox, not outgoing, so t1 keeps its updated_at of 100 and comes last.
    ASSERT_TRUE(db->execute("INSERT INTO messages(account_id, folder, mailbox, thread_key, date) "
                            "VALUES (1, 'sent', 'Sent', 't4', 900), (1, 'inbox', 'INBOX', 't1', 950)"));
  }
  // Inserts one outreach row for account 1 with status 'terkirim' and created_at 0; the
  // placeholders ?1 to ?4 bind t, email, campaign and updated in that order.
  static void rec(Conn& c, const std::string& t, const std::string& email,
                  const std::string& campaign, int64_t updated) {
    ASSERT_TRUE(c.execute("INSERT INTO outreach(thread_key, account_id, contact_email, status, "
                          "campaign, created_at, updated_at) VALUES (?1, 1, ?2, 'terkirim', ?3, 0, ?4)",
                          {t, email, campaign, updated}));
  }
  // Returns the answer's JSON text even after recording a failure, so each comparison below still
  // shows the raw output.
  std::string check(const std::string& args) {
    Answer a = call("check_duplicates", args);
    EXPECT_TRUE(a.ok) << a.error;
    return a.value_json;
  }
};

// The three local matches for contoh.co.id, newest last_out first (900, 200, 100), each with an
// empty member. The sub-domain record t3 and the other-domain record t5 are absent.
const std::string kLocal =
    R"([{"domain":"contoh.co.id","contact_email":"dedi@contoh.co.id","campaign":"Q3","status":"terkirim","last_out":900,"member":""},)"
    R"({"domain":"contoh.co.id","contact_email":"budi@WWW.Contoh.co.id","campaign":"","status":"terkirim","last_out":200,"member":""},)"
    R"({"domain":"contoh.co.id","contact_email":"ani@contoh.co.id","campaign":"Q1","status":"terkirim","last_out":100,"member":""}])";

}  // namespace

TEST_F(Duplicates, OwnRecordsMatchTheNormalisedDomainNewestFirst) {
  for (const char* domain : {"contoh.co.id", "  CONTOH.co.ID\u00a0", "www.www.contoh.co.id", "WWW.contoh.co.id"})
    EXPECT_EQ(check(json{{"domain", domain}}.dump()), kLocal) << domain;
  // The excluded thread is left out, another thread to the same domain stays.
  const std::string without_t4 = check(R"({"domain":"contoh.co.id","excludeThread":"t4"})");
  EXPECT_EQ(without_t4.find("dedi@"), std::string::npos);
  EXPECT_NE(without_t4.find("ani@"), std::string::npos);
  // An explicit null excludeThread behaves as if the key were absent.
  EXPECT_EQ(check(R"({"domain":"contoh.co.id","excludeThread":null})"), kLocal);
  // Inputs that normalise to nothing, and free-mail domains in any case or spacing, give an empty
  // list rather than an error.
  for (const char* domain : {"www.", "  ", "", "gmail.com", " GMail.com "})
    EXPECT_EQ(check(json{{"domain", domain}}.dump()), "[]") << domain;
  // No team was stored during any of the checks above, and the fake recorded no call at all.
  EXPECT_EQ(fake.calls().size(), 0u) << "no team stored: no request";
}

TEST_F(Duplicates, TeamMatchesFollowTheLocalOnesAndBadElementsAreSkipped) {
  // Once a team is stored, later checks also send team_check to the service.
  ASSERT_TRUE(call("team_create", R"({"teamName":"T","memberName":"M"})").ok);
  // Of these six elements only two survive: the full object and the six-value array. The
  // five-value array, the object lacking member and last_out, the object with last_out 1.5 and the
  // bare number are dropped without failing the reply. The unknown "extra" key is ignored.
  fake.set_matches(json::parse(R"([
    {"member":"Sari","status":"dibalas","campaign":"X","contact_email":"s@contoh.co.id","domain":"contoh.co.id","last_out":5,"extra":1},
    ["contoh.co.id","a@contoh.co.id","","baru",null],
    ["contoh.co.id","b@contoh.co.id","","baru",null,"Rina"],
    {"domain":"contoh.co.id","contact_email":"c@contoh.co.id","campaign":"","status":"baru"},
    {"domain":"contoh.co.id","contact_email":"d@contoh.co.id","campaign":"","status":"baru","member":"Eko","last_out":1.5},
    42
  ])"));
  // Team matches keep the service's order and follow all local ones. The array form maps
  // positionally to domain, contact_email, campaign, status, last_out, member.
  const std::string team =
      R"({"domain":"contoh.co.id","contact_email":"s@contoh.co.id","campaign":"X","status":"dibalas","last_out":5,"member":"Sari"},)"
      R"({"domain":"contoh.co.id","contact_email":"b@contoh.co.id","campaign":"","status":"baru","last_out":null,"member":"Rina"}])";
  // kLocal without its closing bracket, then a comma, then the team elements, which end with their
  // own bracket.
  EXPECT_EQ(check(R"({"domain":"contoh.co.id"})"), kLocal.substr(0, kLocal.size() - 1) + "," + team);
  EXPECT_EQ(fake.count("team_check"), 1u);

  // A free-mail domain asks nobody, even with a team and local records.
  EXPECT_EQ(check(R"({"domain":"gmail.com"})"), "[]");
  // The count stays at one because the free-mail domain was answered before any request was made.
  EXPECT_EQ(fake.count("team_check"), 1u);

  // A failing or malformed team reply leaves the local matches.
  for (FakeAnswer a : {FakeAnswer{500, R"({"matches":[]})"}, FakeAnswer{200, R"({"matches":{}})"},
                       FakeAnswer{200, "[]"}, FakeAnswer{200, R"({"matches":[1]})", true}}) {
    // The four replies are a 500, "matches" that is not an array, a body that is not an object,
    // and a 200 cut off halfway; each falls back to kLocal instead of failing.
    fake.script("team_check", a);
    EXPECT_EQ(check(R"({"domain":"contoh.co.id"})"), kLocal) << a.body;
  }
  // A broken local query still lets the team's matches through.
  {
    auto db = st->db->lock();
    // Renaming the table would carry the view along with it.
    ASSERT_TRUE(db->exec_batch("DROP VIEW outreach_threads"));
  }
  // With the view gone the local query fails, yet the answer is not an error: it holds only the
  // team's two matches.
  EXPECT_EQ(check(R"({"domain":"contoh.co.id"})"), "[" + team);
}

TEST(OptinForm, ValidationTextsComeInOrder) {
  // 2 bytes for "a@", 195 for the b's and 3 for ".id" make 200, the longest accepted address; one
  // more byte is refused.
  const std::string a200 = "a@" + std::string(195, 'b') + ".id";  // 200 bytes
  ASSERT_EQ(a200.size(), 200u);
  struct Case {
    std::string email;
    bool consent;
    std::string want;  // the normalised address, or the error text
  };
  // Addresses are trimmed and lower-cased before the check. The accepted odd forms show what is
  // not required: a dot may follow the '@' directly or end the address, and a second '@' may
  // appear. A space inside the address, a missing local part or no dot after the '@' is refused.
  const Case cases[] = {
      {"  Budi@Contoh.CO.id\t", true, "budi@contoh.co.id"},
      {"budi @contoh.co.id", true, kInvalidEmailText},
      {"bu\u2003di@contoh.co.id", true, kInvalidEmailText},
      {"@contoh.co.id", true, kInvalidEmailText},
      {"bu.di@contoh", true, kInvalidEmailText},
      {"budi@.contoh", true, "budi@.contoh"},
      {"budi@contoh.", true, "budi@contoh."},
      {"budi@con.toh@x", true, "budi@con.toh@x"},
      {"budi@contoh@x.id", true, "budi@contoh@x.id"},
      {"budi", true, kInvalidEmailText},
      {a200, true, a200},
      {a200 + "d", true, kInvalidEmailText},
      // "é" counts with its two bytes in UTF-8: 201 and 200 bytes.
      {std::string(197, 'b') + "@.\xc3\xa9", true, kInvalidEmailText},
      {std::string(196, 'b') + "@.\xc3\xa9", true, std::string(196, 'b') + "@.\xc3\xa9"},
      {"budi@contoh.co.id", false, kNoConsentText},
      {"budi", false, kInvalidEmailText},
  };
  // The last case shows the address is checked before consent: an invalid address given without
  // consent reports the address error.
  for (const auto& c : cases) {
    OptinForm f{c.email, "", "", "", "", c.consent};
    auto r = check_optin_form(f);
    // Prints the normalised address on success and the error text otherwise, so one expected
    // string covers both outcomes.
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.email;
  }
}

TEST(OptinForm, IsReadWithAllSixKeysAndEncodedAsAForm) {
  // An object needs all six keys and ignores extra ones; an array needs exactly six values. A
  // seventh array value, or an object missing consent, is refused.
  EXPECT_TRUE(read_optin_form(json::parse(
      R"({"email":"a","name":"","role":"","volume":"","company":"","consent":true,"x":1})")));
  EXPECT_TRUE(read_optin_form(json::parse(R"(["a","","","","",false])")));
  EXPECT_FALSE(read_optin_form(json::parse(R"(["a","","","","",false,1])")));
  EXPECT_FALSE(read_optin_form(json::parse(R"({"email":"a","name":"","role":"","volume":"","company":""})")));

  // The address passed to optin_request_body replaces the form's own email, which is "x" here.
  // Name and company are trimmed, and inner spaces become '+'.
  OptinForm f{"x", "  Ani Putri ", "agency", "<50", "\tPT Maju & Jaya/Indonesia ", true};
  EXPECT_EQ(optin_request_body(f, "ani+1@contoh.co.id", "0.9.4-beta.1"),
            "email=ani%2B1%40contoh.co.id&name=Ani+Putri&role=agency&volume=%3C50"
            "&company=PT+Maju+%26+Jaya%2FIndonesia&source=app&lang=id&version=0.9.4-beta.1&consent=1");
  // '*', '-', '.' and '_' are left as they are; '~' and '=' are percent-encoded, the space becomes
  // '+', and é goes out as its two UTF-8 bytes.
  EXPECT_EQ(form_urlencode("a*-._~ é="), "a*-._%7E+%C3%A9%3D");
}

TEST_F(TeamTest, TheSignUpEndpointComesFromTheFirstConfigurationThatIsJson) {
  // A valid configuration: leads_endpoint is trimmed and must use https, and keys other than
  // leads_endpoint are ignored.
  const std::string good = R"({"leads_endpoint":"  https://leads.test/signup \n","x":1})";
  struct Case {
    std::optional<std::string> primary, fallback;
    bool available;
    size_t fallback_asked;
  };
  // The fallback is asked only when the primary answers 404 or something that is not JSON. A
  // primary that is JSON but lacks a usable https endpoint ends the search as unavailable, even
  // though the fallback holds a good one.
  const Case cases[] = {
      {good, std::nullopt, true, 0},
      {R"({"other":1})", good, false, 0},
      {R"({"leads_endpoint":"http://leads.test/signup"})", good, false, 0},
      {R"({"leads_endpoint":7})", good, false, 0},
      {std::nullopt, good, true, 1},               // 404
      {"<html>sedang perbaikan</html>", good, true, 1},
      {std::nullopt, std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary.value_or("(404)"));
    fake.set_config(FakeMaker::kPrimaryHost, c.primary);
    fake.set_config(FakeMaker::kFallbackHost, c.fallback);
    const size_t before = fake.count("/tarvelo-update/config.json");
    EXPECT_EQ(call("optin_available").value_json, c.available ? "true" : "false");
    EXPECT_EQ(fake.count("/tarvelo-update/config.json") - before, c.fallback_asked);
  }
  // The primary host's configuration is fetched exactly once per case.
  EXPECT_EQ(fake.count("/tarvelo/config.json"), std::size(cases));
}

TEST_F(TeamTest, ASubmissionIsSentOnceCheckedAndRecorded) {
  // Fixes the clock so that optin_done records a known time.
  tvtest::FixedClock clock{1'700'000'123};
  const std::string form =
      R"({"form":{"email":" Ani@Contoh.co.id ","name":" Ani ","role":"freelance","volume":"50-200","company":"","consent":true}})";
  // Checks come before any request.
  EXPECT_EQ(call("submit_optin", R"({"form":{"email":"x","name":"","role":"","volume":"","company":"","consent":false}})").error,
            kInvalidEmailText);
  EXPECT_EQ(fake.calls().size(), 0u);
  // With no configuration set, no endpoint is known and the submission fails with the unreachable
  // text.
  EXPECT_EQ(call("submit_optin", form).error, kSignupUnreachableText);

  fake.set_config(FakeMaker::kPrimaryHost, R"({"leads_endpoint":"https://leads.test/signup"})");
  Answer a = call("submit_optin", form);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value_json, "null");
  auto posts = fake.calls_of("/signup");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0].authorization, "") << "the sign-up carries no member token";
  // The address is lower-cased, the name is trimmed, and the empty company is still sent, as an
  // empty value.
  EXPECT_EQ(posts[0].body,
            "email=ani%40contoh.co.id&name=Ani&role=freelance&volume=50-200&company=&source=app"
            "&lang=id&version=9.8.7&consent=1");
  EXPECT_EQ(setting("optin_done"), "1700000123");

  clock.set(1'700'000'999);
  // A scripted 500 on /signup is reported with its status, and optin_done keeps the earlier time.
  fake.script("/signup", {500, "oops"});
  EXPECT_EQ(call("submit_optin", form).error, "Server menolak kiriman (HTTP 500). Coba lagi nanti.");
  EXPECT_EQ(setting("optin_done"), "1700000123") << "a failed submission changes nothing";
  // The fourth FakeAnswer field is hang, so this request fails with the "Gagal mengirim" error.
  // The following unscripted call succeeds and records the new clock time.
  fake.script("/signup", {200, "", false, true});
  a = call("submit_optin", form);
  EXPECT_TRUE(a.error.starts_with("Gagal mengirim: ")) << a.error;
  ASSERT_TRUE(call("submit_optin", form).ok);
  EXPECT_EQ(setting("optin_done"), "1700000999");
}
