#include "outreach/planning.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "core/settings.h"
#include "outreach/sequence_settings.h"
#include "outreach_fixture.h"

using namespace tv;
using namespace tvtest;

namespace {

// Local time of the fixed zone UTC+7, computed without the code under test.
int64_t wib(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<int64_t>(timegm(&tm)) - 7 * 3600;
}

const int64_t kTue10 = wib(2024, 1, 2, 10, 0);  // a Tuesday inside the default window
const char* kWhy = "Disusun ulang: ada email lain terkirim di percakapan ini.";

struct Row {
  int64_t id;
  int64_t step;
  std::string status;
  int64_t due_at;
  std::string reason;
  bool operator==(const Row&) const = default;
};

class Planning : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_test_db();
    add_account(*db);
  }
  std::vector<Row> rows(const std::string& key) {
    auto st = db->prepare(
        "SELECT id, step, status, due_at, reason FROM followups WHERE thread_key=?1 ORDER BY id");
    EXPECT_TRUE(st.has_value());
    st->bind(1, key);
    std::vector<Row> out;
    while (true) {
      auto more = st->step();
      EXPECT_TRUE(more.has_value());
      if (!more || !*more) break;
      RowReader r(*st);  // a braced list reads its elements in order
      out.push_back({r.loose_i64(), r.loose_i64(), r.loose_text(), r.loose_i64(), r.loose_text()});
    }
    return out;
  }
  Status replan(const std::string& key, int64_t now = kTue10, const char* why = kWhy) {
    return replan_followups(*db, key, now, why);
  }
  ScopedTz tz{"WIB-7"};
  std::unique_ptr<Conn> db;
};

}  // namespace

TEST_F(Planning, UntrackedThreadChangesNothing) {
  add_message(*db, {.thread_key = "x", .folder = "sent", .date = 1});
  ASSERT_TRUE(replan("x").has_value());
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM followups"), 0);
}

TEST_F(Planning, KeepsWantedOpenRowAndCancelsOnlyQueuedRowsOfOtherSteps) {
  struct Case {
    const char* status;
    bool auto_on;
    std::vector<std::pair<int64_t, const char*>> before;  // step, status
    std::vector<const char*> after;                       // status of each earlier row
    std::optional<int64_t> queued_step;                   // a new row, and its step
  };
  const Case cases[] = {
      // Sequence finished: a left-over step-2 row is cancelled, nothing new.
      {"followup2", true, {{2, "queued"}}, {"cancelled"}, std::nullopt},
      // Step 1 being sent is the wanted step: left alone, nothing new.
      {"terkirim", true, {{1, "sending"}}, {"sending"}, std::nullopt},
      // The send path re-plans while step 1 is still being sent.
      {"followup1", true, {{1, "sending"}}, {"sending"}, 2},
      // A failed row neither counts nor is touched.
      {"terkirim", true, {{1, "failed"}}, {"failed"}, 1},
      // The wanted queued row stays; the other step's queued row goes.
      {"followup1", true, {{1, "queued"}, {2, "queued"}}, {"cancelled", "queued"}, std::nullopt},
      // Automatic follow-up off or a status that wants nothing: queued rows go, others stay.
      {"terkirim", false, {{1, "queued"}, {1, "failed"}, {2, "sending"}},
       {"cancelled", "failed", "sending"}, std::nullopt},
      {"dibalas", true, {{1, "queued"}, {2, "queued"}}, {"cancelled", "cancelled"}, std::nullopt},
      {"baru", true, {}, {}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "k" + std::to_string(n++);
    SCOPED_TRACE(key + " " + c.status);
    add_outreach(*db, {.thread_key = key, .status = c.status, .auto_followup = c.auto_on});
    std::vector<int64_t> ids;
    for (auto [step, st] : c.before)
      ids.push_back(add_followup(*db, {.thread_key = key, .step = step, .status = st,
                                       .due_at = 42}));
    ASSERT_TRUE(replan(key).has_value());
    auto got = rows(key);
    ASSERT_EQ(got.size(), ids.size() + (c.queued_step ? 1 : 0));
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(got[i].status, c.after[i]) << "row " << i;
      EXPECT_EQ(got[i].due_at, 42);  // kept rows are never re-timed
      EXPECT_EQ(got[i].reason, got[i].status == "cancelled" ? kWhy : "");
    }
    if (c.queued_step) {
      EXPECT_EQ(got.back().step, *c.queued_step);
      EXPECT_EQ(got.back().status, "queued");
    }
  }
}

TEST_F(Planning, QueuedRowTakesAccountTimesAndDefaults) {
  add_outreach(*db, {.thread_key = "t", .auto_followup = true});
  ASSERT_TRUE(replan("t").has_value());
  EXPECT_EQ(count_rows(*db, "SELECT COUNT(*) FROM followups WHERE thread_key='t' AND account_id=1 "
                            "AND step=1 AND status='queued' AND force_now=0 AND subject='' AND "
                            "body='' AND reason='' AND sent_at IS NULL AND created_at=?1 AND "
                            "updated_at=?1",
                       {kTue10}),
            1);
}

TEST_F(Planning, ReplyNewerThanLastSentStopsQueueing) {
  struct Case {
    int64_t sent, inbound;
    bool queued;
  };
  const Case cases[] = {{900, 1000, false}, {1000, 1000, true}, {1000, 900, true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "r" + std::to_string(n++);
    SCOPED_TRACE(key);
    add_outreach(*db, {.thread_key = key, .status = "terkirim", .auto_followup = true});
    add_message(*db, {.thread_key = key, .folder = "sent", .date = c.sent});
    add_message(*db, {.thread_key = key, .folder = "inbox", .date = c.inbound});
    const int64_t other = add_followup(*db, {.thread_key = key, .step = 2});
    ASSERT_TRUE(replan(key).has_value());
    auto got = rows(key);
    EXPECT_EQ(got.front().id, other);
    EXPECT_EQ(got.front().status, "cancelled");  // cancelled before the reply check
    EXPECT_EQ(got.size(), c.queued ? 2u : 1u);
  }
}

TEST_F(Planning, DueTimeFromLastSentInsideTheWindow) {
  const int64_t fri1630 = wib(2024, 1, 5, 16, 30);
  struct Case {
    const char* name;
    std::optional<int64_t> last_sent;
    int64_t now;
    const char* status;
    int64_t lo, hi;  // due time bounds, inclusive
  };
  const Case cases[] = {
      // No sent mail: counted from now (Tuesday 10:00 + 3 days = Friday 10:00).
      {"no-sent", std::nullopt, kTue10, "terkirim", wib(2024, 1, 5, 10, 0), wib(2024, 1, 5, 10, 0)},
      // Friday 16:30 + 3 days lands on Monday 16:30, inside the window: no offset.
      {"friday", fri1630, fri1630, "terkirim", wib(2024, 1, 8, 16, 30), wib(2024, 1, 8, 16, 30)},
      // Step 2 uses fu2_days (4): Tuesday 10:00 + 4 = Saturday, moved to Monday 08:00 + offset.
      {"step2", kTue10, kTue10, "followup1", wib(2024, 1, 8, 8, 0), wib(2024, 1, 8, 8, 40)},
      // Sent long ago: never earlier than now; inside the window it is due at once.
      {"old-inside", kTue10 - 40 * 86400, kTue10, "terkirim", kTue10, kTue10},
      {"old-outside", kTue10 - 40 * 86400, wib(2024, 1, 2, 6, 15), "terkirim",
       wib(2024, 1, 2, 8, 0), wib(2024, 1, 2, 8, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_outreach(*db, {.thread_key = c.name, .status = c.status, .auto_followup = true});
    if (c.last_sent) add_message(*db, {.thread_key = c.name, .folder = "sent", .date = *c.last_sent});
    ASSERT_TRUE(replan(c.name, c.now).has_value());
    auto got = rows(c.name);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].due_at, c.lo);
    EXPECT_LE(got[0].due_at, c.hi);
  }
}

TEST_F(Planning, HugeStoredDelaySaturates) {
  ASSERT_TRUE(write_setting(*db, "sequence", R"({"fu1_days":9223372036854775807})").has_value());
  add_outreach(*db, {.thread_key = "t", .auto_followup = true});
  add_message(*db, {.thread_key = "t", .folder = "sent", .date = kTue10});
  ASSERT_TRUE(replan("t").has_value());
  auto got = rows("t");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].due_at, std::numeric_limits<int64_t>::max());
}

TEST_F(Planning, BouncedThreadWantsNothing) {
  add_outreach(*db, {.thread_key = "t", .auto_followup = true, .bounced_at = 5});
  add_followup(*db, {.thread_key = "t", .step = 1});
  ASSERT_TRUE(replan("t").has_value());
  auto got = rows("t");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "cancelled");
}
