/*
 * Tests the follow-up store: loading one follow-up joined with its outreach row and thread
 * messages, the single-row updates that check the current status, the due and by-thread queries,
 * and the JSON writers. Each test starts from a fresh in-memory database with one account and an
 * outreach row for thread "t". now_unix() is pinned to 5000, so any timestamp the code under test
 * writes shows up as 5000, while rows written by the fixture carry 0.
 */
#include "outreach/followups.h"

#include <gtest/gtest.h>

#include "outreach_fixture.h"

using namespace tv;
using namespace tvtest;

namespace {

class FollowupDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_test_db();
    add_account(*db);
    add_outreach(*db, {.thread_key = "t"});
  }
  std::unique_ptr<Conn> db;
  // Rows from add_followup start with updated_at 0, so an updated_at of 5000 after a call proves
  // the code under test wrote the row.
  FixedClock clock{5000};
};

}  // namespace

TEST_F(FollowupDb, LoadJoinsOutreachAndThreadFacts) {
  const int64_t id = add_followup(*db, {.thread_key = "t", .step = 2, .due_at = 1234,
                                        .subject = "own s", .body = "own b"});
  auto row = load_followup(*db, id);
  ASSERT_TRUE(row.has_value()) << row.error();
  ASSERT_TRUE(row->has_value());
  // Fields are in JSON order: reason empty, sent_at absent and updated_at 0 from the fixture,
  // contact email and name taken from the outreach row, and campaign and thread subject empty with
  // no last message id because the thread has no messages yet.
  FollowupRow want{id,      "t",     1,  2,  "queued", 1234, false, "own s", "own b",
                   "",      std::nullopt, 0, "p@prospect.test", "Budi", "", "", std::nullopt};
  EXPECT_EQ(**row, want);  // no messages: empty subject, no newest message

  // Messages go in out of date order. The thread subject must come from the oldest one (date 100,
  // "First"), and last_message_id from the newest by date (300, in inbox), whatever the folder or
  // insert order.
  add_message(*db, {.thread_key = "t", .folder = "sent", .date = 200, .subject = "Second"});
  add_message(*db, {.thread_key = "t", .folder = "sent", .date = 100, .subject = "First"});
  const int64_t newest = add_message(*db, {.thread_key = "t", .folder = "inbox", .date = 300,
                                           .subject = "Re: First"});
  row = load_followup(*db, id);
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->thread_subject, "First");
  EXPECT_EQ((*row)->last_message_id, newest);

  // An unknown id is not an error: the outer result succeeds and holds an empty optional.
  auto absent = load_followup(*db, id + 100);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST_F(FollowupDb, SingleRowUpdatesRespectState) {
  enum Op { Cancel, Postpone, Reason, Failed, Sent };
  struct Case {
    const char* from;
    Op op;
    const char* status;  // afterwards
    bool changed;
  };
  // Each transition has its own allowed start states. Cancel works from queued or failed. Postpone
  // and set-reason work only from queued. Mark-failed works from sending or queued. Mark-sent
  // applies even from cancelled.
  const Case cases[] = {
      {"queued", Cancel, "cancelled", true},   {"failed", Cancel, "cancelled", true},
      {"sending", Cancel, "sending", false},   {"sent", Cancel, "sent", false},
      {"cancelled", Cancel, "cancelled", false}, {"queued", Postpone, "queued", true},
      {"sending", Postpone, "sending", false}, {"failed", Postpone, "failed", false},
      {"queued", Reason, "queued", true},      {"sending", Reason, "sending", false},
      {"sending", Failed, "failed", true},     {"queued", Failed, "failed", true},
      {"sending", Sent, "sent", true},         {"cancelled", Sent, "sent", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " op " + std::to_string(c.op));
    const int64_t id =
        add_followup(*db, {.thread_key = "t", .status = c.from, .due_at = 10, .force_now = true});
    switch (c.op) {
      case Cancel: {
        auto r = cancel_followup(*db, id, "why");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.changed);
        break;
      }
      // Only cancel reports whether it changed anything; for the other operations the effect is
      // judged from the row read back below.
      case Postpone: ASSERT_TRUE(postpone_followup(*db, id, 777, "later").has_value()); break;
      case Reason: ASSERT_TRUE(set_followup_reason(*db, id, "held").has_value()); break;
      case Failed: ASSERT_TRUE(mark_followup_failed(*db, id, "boom").has_value()); break;
      case Sent: ASSERT_TRUE(mark_followup_sent(*db, id).has_value()); break;
    }
    FuState s = followup_state(*db, id);
    EXPECT_EQ(s.status, c.status);
    // A refused operation must leave every fixture value as it was: empty reason, updated_at 0,
    // due_at 10.
    if (!c.changed) {
      EXPECT_EQ(s.reason, "");
      EXPECT_EQ(s.updated_at, 0);
      EXPECT_EQ(s.due_at, 10);
      continue;
    }
    switch (c.op) {
      case Cancel: EXPECT_EQ(s.reason, "why"); EXPECT_EQ(s.updated_at, 5000); break;
      case Postpone:
        EXPECT_EQ(s.due_at, 777);
        EXPECT_EQ(s.reason, "later");
        EXPECT_EQ(s.updated_at, 5000);
        EXPECT_TRUE(s.force_now);
        break;
      // Setting the reason alone does not bump updated_at; it stays at the fixture's 0.
      case Reason: EXPECT_EQ(s.reason, "held"); EXPECT_EQ(s.updated_at, 0); break;
      case Failed:
        EXPECT_EQ(s.reason, "boom");
        EXPECT_EQ(s.updated_at, 5000);
        EXPECT_FALSE(s.force_now);
        break;
      case Sent:
        EXPECT_EQ(s.reason, "");
        // Both sent_at and updated_at take the pinned time.
        EXPECT_EQ(s.sent_at, 5000);
        EXPECT_EQ(s.updated_at, 5000);
        EXPECT_FALSE(s.force_now);
        break;
    }
  }
}

// At now=1000 only queued rows with due_at up to 1000 are returned. The forced row (due 400) comes
// first, then the rest by due_at, and the two rows due at 300 keep insert order (late before tie).
TEST_F(FollowupDb, DueQueryPutsForcedRowsFirst) {
  add_outreach(*db, {.thread_key = "u"});
  const int64_t late = add_followup(*db, {.thread_key = "t", .due_at = 300});
  const int64_t early = add_followup(*db, {.thread_key = "u", .due_at = 100});
  const int64_t forced = add_followup(*db, {.thread_key = "t", .due_at = 400, .force_now = true});
  add_followup(*db, {.thread_key = "t", .due_at = 9999});                     // not yet due
  add_followup(*db, {.thread_key = "u", .status = "failed", .due_at = 50});  // not queued
  const int64_t tie = add_followup(*db, {.thread_key = "u", .due_at = 300});
  auto rows = query_followups(*db, kFollowupDue, {int64_t{1000}});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::vector<int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{forced, early, late, tie}));

  // The by-thread query does not filter on status or due time: thread "u" returns early, the
  // failed row and tie.
  auto by_thread = query_followups(*db, kFollowupByThread, {std::string("u")});
  ASSERT_TRUE(by_thread.has_value());
  EXPECT_EQ(by_thread->size(), 3u);
}

TEST_F(FollowupDb, UnexpectedColumnTypeFailsTheQuery) {
  add_followup(*db, {.thread_key = "t", .due_at = 5});
  // Storing text in an integer column makes reading fail with an error instead of coercing the
  // value.
  ASSERT_TRUE(db->execute("UPDATE followups SET due_at='soon'").has_value());
  auto rows = query_followups(*db, kFollowupByThread, {std::string("t")});
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().find("Invalid column type"), std::string::npos) << rows.error();
}

TEST_F(FollowupDb, ListWriter) {
  EXPECT_EQ(dump_json(write_followup_list({})), "[]");
  FollowupRow r{7, "t", 1, 2, "sent", 100, true, "s", "b", "", 150, 160, "e", "n", "c", "ts", 9};
  // A two-element list is the object twice plus "[", "," and "]", which accounts for the extra 3
  // characters.
  EXPECT_EQ(dump_json(write_followup_list({r, r})).size(), 2 * dump_json(followup_row_to_json(r)).size() + 3);
  EXPECT_EQ(dump_json(followup_row_to_json(r)),
            R"({"id":7,"thread_key":"t","account_id":1,"step":2,"status":"sent","due_at":100,)"
            R"("force_now":true,"subject":"s","body":"b","reason":"","sent_at":150,)"
            R"("updated_at":160,"contact_email":"e","contact_name":"n","campaign":"c",)"
            R"("thread_subject":"ts","last_message_id":9})");
  // Empty optionals are written as explicit nulls, not left out.
  r.sent_at.reset();
  r.last_message_id.reset();
  const std::string j = dump_json(followup_row_to_json(r));
  EXPECT_NE(j.find(R"("sent_at":null)"), std::string::npos);
  EXPECT_NE(j.find(R"("last_message_id":null)"), std::string::npos);
}
