/*
 * Checks read_send_request, read_track and send_request_to_json. The reader tests cover which JSON
 * texts become a SendRequest, the defaults the optional members take, and the exact error text
 * each refusal gives. The writer test checks that the output keeps a fixed key order and reads
 * back to the same values. Most cases build their text with obj(), which wraps the five required
 * keys around any extra members.
 */
#include <gtest/gtest.h>

#include "send/send_request.h"

using namespace tv;

namespace {

// The five keys every request must carry. Tests append optional members after them, so repeating
// one of these keys in the extra text makes a duplicate.
constexpr const char* kBase = R"("account_id":3,"to":"a@x.test","cc":"","subject":"S","body":"B")";

std::string obj(const std::string& extra) {
  // A comma is added only when extra is non-empty: obj("") gives the five required keys alone, and
  // obj(R"("html":null)") gives them followed by ,"html":null.
  return "{" + std::string(kBase) + (extra.empty() ? "" : "," + extra) + "}";
}

}  // namespace

TEST(SendRequestReader, RequiredKeysOnlyGiveTheDefaults) {
  // With only the required keys, each optional member reads as absent or empty, and cc keeps the
  // empty string it was given.
  auto r = read_send_request(obj(""));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->account_id, 3);
  EXPECT_EQ(r->to, "a@x.test");
  EXPECT_EQ(r->cc, "");
  EXPECT_FALSE(r->reply_to_id);
  EXPECT_FALSE(r->track);
  EXPECT_FALSE(r->html);
  EXPECT_FALSE(r->forward_from);
  EXPECT_TRUE(r->attachments.empty());

  // null and absent mean the same for the four optional keys.
  auto n = read_send_request(
      obj(R"("reply_to_id":null,"track":null,"html":null,"forward_from":null)"));
  ASSERT_TRUE(n) << n.error();
  EXPECT_FALSE(n->reply_to_id || n->track || n->html || n->forward_from);
}

TEST(SendRequestReader, EveryFieldAndTheTrack) {
  // The unknown "extra" member, with its nested object and array, is accepted and ignored; a
  // negative forward_from and a zero followup_days pass the reader unchanged.
  auto r = read_send_request(obj(
      R"("reply_to_id":9,"track":{"campaign":"Q3","followup_days":0,"contact_name":"Budi"},)"
      R"("attachments":["/tmp/a.pdf","/tmp/b"],"html":"<p>x</p>","forward_from":-4,"extra":{"k":[1,2]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->reply_to_id, 9);
  ASSERT_TRUE(r->track);
  EXPECT_EQ(r->track->campaign, "Q3");
  EXPECT_EQ(r->track->followup_days, 0);  // unchanged; the send path raises it
  EXPECT_EQ(r->track->contact_name, "Budi");
  // auto_followup is absent from this track object and reads as false.
  EXPECT_FALSE(r->track->auto_followup);
  EXPECT_EQ(r->attachments, (std::vector<std::string>{"/tmp/a.pdf", "/tmp/b"}));
  EXPECT_EQ(r->html, "<p>x</p>");
  EXPECT_EQ(r->forward_from, -4);

  // read_track also takes an already-parsed json value; a negative followup_days and an explicit
  // auto_followup of true are both kept.
  auto neg = read_track(json::parse(
      R"({"campaign":"","followup_days":-3,"contact_name":"","auto_followup":true})"));
  ASSERT_TRUE(neg) << neg.error();
  EXPECT_EQ(neg->followup_days, -3);
  EXPECT_TRUE(neg->auto_followup);
}

TEST(SendRequestReader, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text must fail with exactly this message, which names the first problem found.
  // 9223372036854775808 is one past the largest i64, so it fails as an invalid value rather than
  // an invalid type.
  const std::vector<Case> cases = {
      {R"({"to":"a","cc":"","subject":"","body":""})", "missing field `account_id`"},
      // The first missing key in declaration order, not in text order.
      {R"({"account_id":1,"body":"","cc":""})", "missing field `to`"},
      {obj(R"("to":"b@x.test")"), "duplicate field `to`"},
      {obj(R"("attachments":null)"), "invalid type: null, expected a sequence"},
      {obj(R"("attachments":["a",7])"), "invalid type: integer `7`, expected a string"},
      {R"({"account_id":1,"to":null,"cc":"","subject":"","body":""})",
       "invalid type: null, expected a string"},
      {R"({"account_id":1.5,"to":"","cc":"","subject":"","body":""})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"account_id":"1","to":"","cc":"","subject":"","body":""})",
       "invalid type: string \"1\", expected i64"},
      {R"({"account_id":9223372036854775808,"to":"","cc":"","subject":"","body":""})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {obj(R"("reply_to_id":"9")"), "invalid type: string \"9\", expected i64"},
      // A wrong type is found before a missing key.
      {R"({"to":5})", "invalid type: integer `5`, expected a string"},
      {obj(R"("track":{"campaign":"c","contact_name":"n"})"), "missing field `followup_days`"},
      {obj(R"("track":{"campaign":"c","followup_days":1,"contact_name":"n","auto_followup":null})"),
       "invalid type: null, expected a boolean"},
      {obj(R"("track":{"campaign":"c","campaign":"d","followup_days":1,"contact_name":"n"})"),
       "duplicate field `campaign`"},
      {obj(R"("track":[])"), "invalid type: sequence, expected struct Track"},
      {"[1]", "invalid type: sequence, expected struct SendRequest"},
  };
  // ASSERT_FALSE ends the whole test at the first case that reads successfully, so the cases after
  // it go unchecked until that one refuses again.
  for (const auto& c : cases) {
    auto r = read_send_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(SendRequestReader, WriterKeepsKeyOrderAndReadsBack) {
  // reply_to_id and html are left unset here and are expected to be written as null rather than
  // omitted.
  SendRequest req;
  req.account_id = 7;
  req.to = "x@y.test; z@y.test";
  req.subject = "Hal";
  req.body = "isi";
  req.attachments = {"/a b/c.txt"};
  // Track's members are positional: campaign, followup_days, contact_name, auto_followup, as the
  // read-back checks below confirm.
  req.track = Track{"kamp", 2, "Ani", true};
  auto j = send_request_to_json(req);
  std::vector<std::string> keys;
  // The keys are collected in iteration order, and the expected list is not alphabetical, so this
  // only passes if the writer's json keeps insertion order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "to", "cc", "subject", "body",
                                            "reply_to_id", "track", "attachments", "html",
                                            "forward_from"}));
  EXPECT_TRUE(j["reply_to_id"].is_null());
  EXPECT_TRUE(j["html"].is_null());

  // Round trip through dump_json: the nulls read back as absent, and the semicolon-joined
  // recipients and the path containing a space survive unchanged.
  auto back = read_send_request(dump_json(j));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->to, req.to);
  EXPECT_EQ(back->attachments, req.attachments);
  ASSERT_TRUE(back->track);
  EXPECT_EQ(back->track->campaign, "kamp");
  EXPECT_EQ(back->track->followup_days, 2);
  EXPECT_TRUE(back->track->auto_followup);
}
