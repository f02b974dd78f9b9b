/*
 * Tests the outreach record: its JSON reader and writer, status advance, upsert, the next
 * automatic follow-up step, the thread activity summary, cancelling follow-ups on reply or bounce,
 * and the status vocabulary. Database tests get a fresh in-memory store with one account and the
 * clock pinned at 5000. The status_of and updated_at_of helpers read state back, so each case can
 * check both the new value and whether a write happened at all. parse chains strict JSON parsing
 * into outreach_from_json, so a single Result carries the error of either stage.
 */
#include "outreach/outreach.h"

#include <gtest/gtest.h>

#include "outreach_fixture.h"

using namespace tv;
using namespace tvtest;

namespace {

class OutreachDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_test_db();
    add_account(*db);
  }
  std::string status_of(const std::string& key) {
    auto r = read_outreach(*db, key);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r && *r ? (*r)->status : "<none>";
  }
  int64_t updated_at_of(const std::string& key) {
    // count_rows is reused here to read one integer column.
    return count_rows(*db, "SELECT updated_at FROM outreach WHERE thread_key=?1", {key});
  }
  std::unique_ptr<Conn> db;
  FixedClock clock{5000};
};

Result<Outreach> parse(const std::string& text) {
  auto j = parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  return outreach_from_json(*j);
}

}  // namespace

TEST(OutreachJson, ReaderAndWriter) {
  const std::string full =
      R"({"thread_key":"t1","account_id":2,"contact_email":"a@b.c","contact_name":"Ani",)"
      R"("status":"deal","campaign":"Q1","followup_days":5,"notes":"n","auto_followup":true,)"
      R"("bounced_at":77})";
  // Fields in declaration order: thread_key, account_id, contact_email, contact_name, status,
  // campaign, followup_days, notes, auto_followup, bounced_at.
  Outreach want{"t1", 2, "a@b.c", "Ani", "deal", "Q1", 5, "n", true, 77};
  auto r = parse(full);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, want);
  // The writer emits keys in the reader's order, so a full record round-trips byte for byte.
  EXPECT_EQ(dump_json(outreach_to_json(want)), full);

  Outreach defaults{"t1", 2, "a@b.c", "Ani", "deal", "Q1", 5, "n", false, std::nullopt};
  struct Case {
    std::string text;
    std::optional<Outreach> want;
  };
  // Objects and positional arrays are both accepted. An array may stop after notes, but 7 elements
  // are refused. A null bounced_at counts as absent, while a null auto_followup is a type error,
  // as are a quoted account_id and a repeated key.
  const Case cases[] = {
      // Key order free, unknown keys skipped, the two optional keys defaulted.
      {R"({"notes":"n","followup_days":5,"campaign":"Q1","status":"deal","contact_name":"Ani",)"
       R"("contact_email":"a@b.c","account_id":2,"thread_key":"t1","price":5,"x":{}})",
       defaults},
      {R"({"thread_key":"t1","account_id":2,"contact_email":"a@b.c","contact_name":"Ani",)"
       R"("status":"deal","campaign":"Q1","followup_days":5,"notes":"n","bounced_at":null})",
       defaults},
      {R"(["t1",2,"a@b.c","Ani","deal","Q1",5,"n",true,77])", want},
      {R"(["t1",2,"a@b.c","Ani","deal","Q1",5,"n"])", defaults},
      // Refused: a missing required key, a wrong type, a key given twice.
      {R"({"thread_key":"t1","account_id":2,"contact_email":"a@b.c","contact_name":"Ani",)"
       R"("status":"deal","campaign":"Q1","followup_days":5})",
       std::nullopt},
      {R"({"thread_key":"t1","account_id":"2","contact_email":"a@b.c","contact_name":"Ani",)"
       R"("status":"deal","campaign":"Q1","followup_days":5,"notes":"n"})",
       std::nullopt},
      {R"({"thread_key":"t1","account_id":2,"contact_email":"a@b.c","contact_name":"Ani",)"
       R"("status":"deal","campaign":"Q1","followup_days":5,"notes":"n","auto_followup":null})",
       std::nullopt},
      {R"({"thread_key":"t1","account_id":2,"contact_email":"a@b.c","contact_name":"Ani",)"
       R"("status":"deal","campaign":"Q1","followup_days":5,"notes":"n","notes":"m"})",
       std::nullopt},
      {R"(["t1",2,"a@b.c","Ani","deal","Q1",5])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  auto missing = parse(R"({"thread_key":"t1"})");
  ASSERT_FALSE(missing.has_value());
  // The error text names the missing account_id, so a caller can tell which field to supply.
  EXPECT_NE(missing.error().find("account_id"), std::string::npos) << missing.error();
  auto shape = parse("3");
  ASSERT_FALSE(shape.has_value());
  // Input that is neither an object nor an array is refused with an error naming the target
  // struct.
  EXPECT_NE(shape.error().find("struct Outreach"), std::string::npos) << shape.error();
  // No bounce and automatic follow-up off are written as null and false.
  EXPECT_EQ(dump_json(outreach_to_json(Outreach{"k", 1, "", "", "baru", "", 4, "", false, {}})),
            R"({"thread_key":"k","account_id":1,"contact_email":"","contact_name":"",)"
            R"("status":"baru","campaign":"","followup_days":4,"notes":"",)"
            R"("auto_followup":false,"bounced_at":null})");
}

TEST_F(OutreachDb, AdvanceStatusTable) {
  struct Case {
    const char* from;
    const char* to;
  };
  // baru, terkirim and followup1 each move one step forward. followup2 is the last step and stays
  // put, and dibalas, deal and ditolak never change.
  const Case cases[] = {{"baru", "terkirim"},     {"terkirim", "followup1"},
                        {"followup1", "followup2"}, {"followup2", "followup2"},
                        {"dibalas", "dibalas"},     {"deal", "deal"},
                        {"ditolak", "ditolak"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string key = std::string("t-") + c.from;
    add_outreach(*db, {.thread_key = key, .status = c.from, .updated_at = 100});
    ASSERT_TRUE(advance_outreach_status(*db, key).has_value());
    EXPECT_EQ(status_of(key), c.to);
    // A status that stays is not written at all.
    EXPECT_EQ(updated_at_of(key), std::string(c.from) == c.to ? 100 : 5000);
  }
  // Advancing a thread with no outreach row succeeds and does not create one.
  ASSERT_TRUE(advance_outreach_status(*db, "untracked").has_value());
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM outreach WHERE thread_key='untracked'"), 0);
}

TEST_F(OutreachDb, UpsertInsertsAndKeepsAccountBounceAndPrice) {
  Outreach o{"t", 1, "a@b.c", "Ani", "terkirim", "Q1", 3, "note", true, 999};
  ASSERT_TRUE(upsert_outreach(*db, o).has_value());
  auto got = read_outreach(*db, "t");
  ASSERT_TRUE(got.has_value() && *got);
  o.bounced_at = std::nullopt;  // the record's own bounce is never written
  EXPECT_EQ(**got, o);
  // An insert sets created_at and updated_at to the pinned time and leaves price NULL.
  EXPECT_EQ(count_rows(*db, "SELECT created_at = 5000 AND updated_at = 5000 AND price IS NULL "
                            "FROM outreach WHERE thread_key='t'"),
            1);

  // A second account exists so that the changed record's account_id points at a real account.
  const int64_t other = add_account(*db, "other@example.com");
  ASSERT_TRUE(db->execute("UPDATE outreach SET price=700, bounced_at=42 WHERE thread_key='t'")
                  .has_value());
  clock.set(6000);
  Outreach changed{"t", other, "x@y.z", "Xi", "deal", "Q2", 9, "n2", false, std::nullopt};
  ASSERT_TRUE(upsert_outreach(*db, changed).has_value());
  got = read_outreach(*db, "t");
  ASSERT_TRUE(got.has_value() && *got);
  Outreach want = changed;
  want.account_id = 1;
  want.bounced_at = 42;
  // An update overwrites contact, status, campaign, days, notes and the auto flag. It keeps the
  // stored account_id 1 and bounced_at 42 rather than taking the record's values.
  EXPECT_EQ(**got, want);
  // price and created_at survive the update, while updated_at moves to the new clock value 6000.
  EXPECT_EQ(count_rows(*db, "SELECT price = 700 AND created_at = 5000 AND updated_at = 6000 FROM "
                            "outreach WHERE thread_key='t'"),
            1);
}

TEST(OutreachStep, NextFollowupStepTable) {
  struct Case {
    const char* status;
    bool auto_on;
    std::optional<int64_t> bounced;
    std::optional<int64_t> want;
  };
  // Step 1 follows terkirim and step 2 follows followup1, with nothing after that. It also needs
  // automatic follow-up on and no bounce. A bounced_at of 0 still counts as bounced, because
  // presence is what matters, not the value.
  const Case cases[] = {
      {"terkirim", true, std::nullopt, 1},
      {"followup1", true, std::nullopt, 2},
      {"followup2", true, std::nullopt, std::nullopt},
      {"baru", true, std::nullopt, std::nullopt},
      {"dibalas", true, std::nullopt, std::nullopt},
      {"terkirim", false, std::nullopt, std::nullopt},
      {"terkirim", true, 10, std::nullopt},
      {"followup1", true, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Outreach o;
    o.status = c.status;
    o.auto_followup = c.auto_on;
    o.bounced_at = c.bounced;
    EXPECT_EQ(next_followup_step(o), c.want) << c.status << " auto=" << c.auto_on;
  }
}

TEST_F(OutreachDb, ThreadActivityCountsOnlyRealReplies) {
  add_message(*db, {.thread_key = "a", .folder = "sent", .date = 100});
  add_message(*db, {.thread_key = "a", .folder = "sent", .date = 300});
  add_message(*db, {.thread_key = "a", .folder = "spam", .date = 900});
  add_message(*db, {.thread_key = "a", .folder = "inbox", .date = 800, .inbound_kind = "bounce"});
  add_message(*db, {.thread_key = "a", .folder = "inbox", .date = 700, .inbound_kind = "auto"});
  add_message(*db, {.thread_key = "a", .folder = "other", .date = 600, .inbound_kind = "self"});
  add_message(*db, {.thread_key = "a", .folder = "drafts", .date = 650});
  add_message(*db, {.thread_key = "a", .folder = "trash", .date = 660});
  // last_sent is the newest sent message (300). None of these mails is a real reply: spam, drafts
  // and trash don't count, nor do the inbox messages of kind bounce or auto, nor the self-kind
  // message in folder other.
  auto a = thread_activity(*db, "a");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->last_sent, 300);
  EXPECT_EQ(a->last_inbound, std::nullopt);

  add_message(*db, {.thread_key = "a", .folder = "archive", .date = 200});
  add_message(*db, {.thread_key = "a", .folder = "inbox", .date = 150});
  a = thread_activity(*db, "a");
  ASSERT_TRUE(a.has_value());
  // Once archive (200) and a plain inbox message (150) are added, the newer archive date wins, so
  // archived mail counts as a reply.
  EXPECT_EQ(a->last_inbound, 200);

  auto none = thread_activity(*db, "nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->last_sent, std::nullopt);
  EXPECT_EQ(none->last_inbound, std::nullopt);
}

TEST_F(OutreachDb, ReplyAndBounceCancelQueuedAndFailedNeverSending) {
  struct Case {
    const char* from;
    const char* to;
  };
  // Reply marks terkirim, followup1 and followup2 as dibalas and leaves the other statuses alone.
  // Follow-ups are cancelled the same way whatever the record's status.
  const Case cases[] = {{"terkirim", "dibalas"}, {"followup1", "dibalas"},
                        {"followup2", "dibalas"}, {"baru", "baru"},
                        {"deal", "deal"},         {"ditolak", "ditolak"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string key = std::string("r-") + c.from;
    add_outreach(*db, {.thread_key = key, .status = c.from});
    const int64_t queued = add_followup(*db, {.thread_key = key, .status = "queued"});
    const int64_t failed = add_followup(*db, {.thread_key = key, .status = "failed"});
    const int64_t sending = add_followup(*db, {.thread_key = key, .status = "sending"});
    const int64_t sent = add_followup(*db, {.thread_key = key, .status = "sent"});
    ASSERT_TRUE(mark_thread_replied(*db, key).has_value());
    EXPECT_EQ(status_of(key), c.to);
    // Only queued and failed follow-ups are cancelled, with the reply reason and the pinned time.
    // Sending and sent rows keep their status, and sent keeps its empty reason.
    for (int64_t id : {queued, failed}) {
      EXPECT_EQ(followup_state(*db, id).status, "cancelled");
      EXPECT_EQ(followup_state(*db, id).reason, "Prospek membalas.");
      EXPECT_EQ(followup_state(*db, id).updated_at, 5000);
    }
    EXPECT_EQ(followup_state(*db, sending).status, "sending");
    EXPECT_EQ(followup_state(*db, sent).status, "sent");
    EXPECT_EQ(followup_state(*db, sent).reason, "");
  }

  add_outreach(*db, {.thread_key = "b"});
  add_followup(*db, {.thread_key = "b", .status = "queued"});
  const int64_t sending = add_followup(*db, {.thread_key = "b", .status = "sending"});
  auto n = cancel_thread_followups(*db, "b", kReasonBounced);
  ASSERT_TRUE(n.has_value());
  // The count covers only rows actually cancelled: the queued one, not the sending one.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(followup_state(*db, sending).status, "sending");
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM followups WHERE thread_key='b' AND "
                            "reason='Email bounce: alamat prospek tidak menerima email.'"),
            1);
}

TEST(OutreachStatus, Vocabulary) {
  for (auto s : kOutreachStatuses) EXPECT_TRUE(is_outreach_status(s));
  // Matching is exact: a case change, an empty string, trailing whitespace or an unlisted word are
  // all refused.
  for (const char* s : {"Deal", "", "baru ", "selesai"}) EXPECT_FALSE(is_outreach_status(s)) << s;
}
