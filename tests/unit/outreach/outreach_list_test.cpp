/*
 * Tests list_outreach_rows, which builds one item per outreach row from that row plus facts taken
 * from the thread's messages and follow-ups, and the JSON writers for the list. The clock is
 * pinned at day 1000, and the list() helper keys results by thread_key so cases can be looked up
 * whatever order the list comes back in. Together the cases fix the derived message fields, the
 * manual reminder window, saturation of a huge delay, the next automatic follow-up, JSON key order
 * with nulls, failure on one unreadable row, and the index chosen for the thread subqueries.
 */
#include "outreach/outreach_list.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <tuple>

#include "mail/mail_indexes.h"
#include "outreach_fixture.h"

using namespace tv;
using namespace tvtest;

namespace {

constexpr int64_t kDay = 86400;

class OutreachList : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_test_db();
    add_account(*db);
  }
  // On a failed query this records the error and returns an empty map, so a later at() throws
  // instead of reading garbage.
  std::map<std::string, OutreachListItem> list() {
    auto r = list_outreach_rows(*db);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    std::map<std::string, OutreachListItem> out;
    if (r)
      for (auto& it : *r) out[it.thread_key] = it;
    return out;
  }
  std::unique_ptr<Conn> db;
  FixedClock clock{1000 * kDay};
};

}  // namespace

TEST_F(OutreachList, EmptyTableGivesEmptyArray) {
  auto r = list_outreach_rows(*db);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(dump_json(outreach_list_to_json(*r)), "[]");
}

TEST_F(OutreachList, FieldsFromMessagesOfTheThread) {
  const int64_t t = 900 * kDay;
  // updated_at 5 against 9 for "empty" fixes the list order, newest change first.
  add_outreach(*db, {.thread_key = "a", .updated_at = 5});
  // The subject comes from the oldest sent message (t), not from the later reply "Re: Tawaran".
  add_message(*db, {.thread_key = "a", .folder = "sent", .date = t, .subject = "Tawaran"});
  add_message(*db, {.thread_key = "a", .folder = "sent", .date = t + 50, .subject = "Re: Tawaran"});
  // last_in must be t+10. The spam message at t+90 and the auto-kind message at t+100 are newer
  // but do not count as inbound, yet the t+100 message is still the newest overall and becomes
  // last_message_id.
  add_message(*db, {.thread_key = "a", .folder = "inbox", .date = t + 10});
  add_message(*db, {.thread_key = "a", .folder = "spam", .date = t + 90});
  const int64_t newest = add_message(
      *db, {.thread_key = "a", .folder = "inbox", .date = t + 100, .inbound_kind = "auto"});
  // A message in another thread must not affect thread "a", although it is the newest in the
  // store.
  add_message(*db, {.thread_key = "other", .folder = "sent", .date = t + 500});
  add_outreach(*db, {.thread_key = "empty", .updated_at = 9});

  auto r = list_outreach_rows(*db);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].thread_key, "empty");  // newest change first
  const auto& a = (*r)[1];
  EXPECT_EQ(a.subject, "Tawaran");
  EXPECT_EQ(a.last_message_id, newest);
  EXPECT_EQ(a.last_out, t + 50);
  EXPECT_EQ(a.last_in, t + 10);
  EXPECT_EQ(a.contact_email, "p@prospect.test");
  EXPECT_EQ(a.updated_at, 5);

  const auto& e = (*r)[0];
  EXPECT_EQ(e.subject, "");
  EXPECT_EQ(e.last_message_id, std::nullopt);
  EXPECT_EQ(e.last_out, std::nullopt);
  EXPECT_EQ(e.last_in, std::nullopt);
  EXPECT_EQ(e.followup_due_at, std::nullopt);
  EXPECT_FALSE(e.needs_followup);
}

TEST_F(OutreachList, ManualReminder) {
  const int64_t t = 990 * kDay;
  struct Case {
    const char* key;
    const char* status;
    bool auto_on;
    std::optional<int64_t> bounced;
    std::optional<int64_t> inbound;
    const char* inbound_kind;
    bool has_due;
  };
  // A reminder exists only for terkirim and followup1 with automatic follow-up off and no bounce.
  // A reply dated at or after the send time suppresses it, but one a second earlier does not.
  // Inbound mail of kind auto, bounce or self never counts as a reply.
  const Case cases[] = {
      {"plain", "terkirim", false, {}, {}, "", true},
      {"fu1", "followup1", false, {}, {}, "", true},
      {"older-reply", "terkirim", false, {}, t - 1, "", true},
      {"same-second-reply", "terkirim", false, {}, t, "", false},
      {"later-reply", "terkirim", false, {}, t + 1, "", false},
      {"auto-reply", "terkirim", false, {}, t + 1, "auto", true},
      {"bounce-mail", "terkirim", false, {}, t + 1, "bounce", true},
      {"own-mail", "terkirim", false, {}, t + 1, "self", true},
      {"bounced", "terkirim", false, t + 2, {}, "", false},
      {"auto-on", "terkirim", true, {}, {}, "", false},
      {"baru", "baru", false, {}, {}, "", false},
      {"followup2", "followup2", false, {}, {}, "", false},
      {"dibalas", "dibalas", false, {}, {}, "", false},
      {"deal", "deal", false, {}, {}, "", false},
      {"ditolak", "ditolak", false, {}, {}, "", false},
  };
  for (const auto& c : cases) {
    add_outreach(*db, {.thread_key = c.key, .status = c.status, .auto_followup = c.auto_on,
                       .bounced_at = c.bounced, .followup_days = 4});
    add_message(*db, {.thread_key = c.key, .folder = "sent", .date = t});
    if (c.inbound)
      add_message(*db, {.thread_key = c.key, .folder = "inbox", .date = *c.inbound,
                        .inbound_kind = c.inbound_kind});
  }
  // followup_days 4 gives 4 * 86400 = 345600 seconds after the send at t. Checking at due-1 and at
  // due shows needs_followup turns on exactly when now reaches due.
  const int64_t due = t + 345600;
  for (int64_t now : {due - 1, due}) {
    clock.set(now);
    auto items = list();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " now=" + std::to_string(now));
      const auto& it = items.at(c.key);
      EXPECT_EQ(it.followup_due_at, c.has_due ? std::optional<int64_t>(due) : std::nullopt);
      EXPECT_EQ(it.needs_followup, c.has_due && now >= due);
    }
  }
}

TEST_F(OutreachList, HugeReminderDelaySaturates) {
  // followup_days * 86400 added to the send time would overflow int64. The due time clamps to the
  // maximum instead, and at day 1000 no reminder is needed.
  add_outreach(*db, {.thread_key = "h", .followup_days = std::numeric_limits<int64_t>::max()});
  add_message(*db, {.thread_key = "h", .folder = "sent", .date = 100});
  auto items = list();
  EXPECT_EQ(items.at("h").followup_due_at, std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(items.at("h").needs_followup);
}

TEST_F(OutreachList, NextAutomaticFollowupIsTheNewestOpenRow) {
  struct Case {
    const char* key;
    std::vector<std::tuple<int64_t, const char*, int64_t>> rows;  // step, status, due
    std::optional<int64_t> next_at, next_step;
    bool failed;
  };
  // Only queued, sending and failed rows are open. Of those, the highest id gives auto_next_at and
  // auto_next_step, and auto_failed is set only when that row is failed. Threads with only sent or
  // cancelled rows get nulls.
  const Case cases[] = {
      {"none", {}, {}, {}, false},
      {"closed", {{1, "sent", 10}, {2, "cancelled", 20}}, {}, {}, false},
      {"failed", {{1, "sent", 10}, {2, "failed", 20}}, 20, 2, true},
      {"sending", {{1, "sending", 30}}, 30, 1, false},
      // The higher id wins even though the other one is due earlier.
      {"two", {{1, "queued", 5}, {2, "queued", 50}, {1, "cancelled", 1}}, 50, 2, false},
  };
  for (const auto& c : cases) {
    add_outreach(*db, {.thread_key = c.key, .auto_followup = true});
    for (auto [step, status, due] : c.rows)
      add_followup(*db, {.thread_key = c.key, .step = step, .status = status, .due_at = due});
  }
  auto items = list();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto& it = items.at(c.key);
    EXPECT_EQ(it.auto_next_at, c.next_at);
    EXPECT_EQ(it.auto_next_step, c.next_step);
    EXPECT_EQ(it.auto_failed, c.failed);
  }
}

TEST_F(OutreachList, JsonHasAllKeysInOrderWithNulls) {
  add_outreach(*db, {.thread_key = "j", .status = "baru", .updated_at = 7});
  auto r = list_outreach_rows(*db);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  // Every key is written in a fixed order, and absent values appear as null rather than being
  // dropped.
  EXPECT_EQ(dump_json(outreach_list_item_to_json((*r)[0])),
            R"({"thread_key":"j","account_id":1,"contact_email":"p@prospect.test",)"
            R"("contact_name":"Budi","status":"baru","campaign":"","followup_days":4,"notes":"",)"
            R"("auto_followup":false,"bounced_at":null,"subject":"","last_message_id":null,)"
            R"("last_out":null,"last_in":null,"followup_due_at":null,"needs_followup":false,)"
            R"("updated_at":7,"auto_next_at":null,"auto_next_step":null,"auto_failed":false,)"
            R"("price":null})");
  // price is not set by add_outreach, so it is written directly to check that the list reads it
  // back.
  ASSERT_TRUE(db->execute("UPDATE outreach SET price=250000").has_value());
  EXPECT_EQ(list().at("j").price, 250000);
}

TEST_F(OutreachList, UnreadableRowFailsTheWholeList) {
  add_outreach(*db, {.thread_key = "ok", .updated_at = 1});
  add_outreach(*db, {.thread_key = "bad", .updated_at = 2});
  // Text in an integer column fails the whole call with an error; the readable row "ok" is not
  // returned on its own.
  ASSERT_TRUE(
      db->execute("UPDATE outreach SET followup_days='x' WHERE thread_key='bad'").has_value());
  auto r = list_outreach_rows(*db);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("Invalid column type"), std::string::npos) << r.error();
}

TEST_F(OutreachList, ThreadSubqueriesSeekTheThreadNotTheFolder) {
  // Answering "newest sent mail of this thread" through the folder index
  // walks every sent message of the store for each tracked thread.
  ASSERT_TRUE(ensure_mail_indexes(*db).has_value());
  // EXPLAIN QUERY PLAN returns one row per plan step, with the readable detail text in the fourth
  // column.
  auto st = db->prepare(std::string("EXPLAIN QUERY PLAN ") + kOutreachListQuery);
  ASSERT_TRUE(st.has_value()) << st.error();
  std::string plan;
  while (st->step().value_or(false)) {
    RowReader r(*st);
    plan += r.skip(3).loose_text() + "\n";  // id, parent, notused, detail
  }
  EXPECT_EQ(plan.find("idx_msg_list"), std::string::npos) << plan;
  EXPECT_NE(plan.find("idx_msg_thread_date"), std::string::npos) << plan;
}
