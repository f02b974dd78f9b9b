// The statistics upload: its contents on a fixture and the timer that runs it.
#include <future>

#include "team/team_sync.h"
#include "team_fixture.h"
#include "unit/outreach/outreach_fixture.h"

using namespace tv;
using namespace tv::test;
using nlohmann::json;

namespace {

// Central European time with its daylight-saving rule; 2024-03-31 02:00
// local moves to 03:00.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// The fixed instant that both the FixedClock and build_team_upload receive, so the daily window,
// the "days ago" records and team_last_sync are all measured from it.
constexpr int64_t kNow = 1712052000;  // 2024-04-02 12:00 CEST

// One stored message; the defaulted fields stay empty, so a short initializer fills only the
// thread, the folder, the date and the Message-ID.
struct M {
  std::string thread;
  std::string folder;
  int64_t date;
  std::string message_id;
  std::string from = "";
  std::string kind = "";
  std::string mailbox = "";
  std::string subject = "";
};

// Inserts on account 1; an empty mailbox reuses the folder name, so two rows with one folder but
// different mailboxes model the same mail kept in two Sent mailboxes.
void add_msg(Conn& c, const M& m) {
  auto r = c.execute(
      "INSERT INTO messages(account_id, folder, mailbox, thread_key, message_id, from_addr, "
      "subject, date, inbound_kind) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {m.folder, m.mailbox.empty() ? m.folder : m.mailbox, m.thread, m.message_id, m.from,
       m.subject, m.date, m.kind});
  // ASSERT_TRUE here only returns from this helper; the calling test goes on and fails on its own
  // checks.
  ASSERT_TRUE(r) << r.error();
}

// Adds an outreach record on account 1 with a fixed contact and campaign; a missing price is
// stored as SQL NULL, which the upload reports as null.
void add_rec(Conn& c, const std::string& thread, const std::string& status, int64_t updated,
             std::optional<int64_t> price = std::nullopt) {
  auto r = c.execute(
      "INSERT INTO outreach(thread_key, account_id, contact_email, contact_name, status, campaign, "
      "created_at, updated_at, auto_followup, price) VALUES (?1, 1, 'p@prospect.test', 'Budi', ?2, "
      "'Q2', 0, ?3, 0, ?4)",
      {thread, status, updated, price ? SqlValue(*price) : SqlValue(nullptr)});
  ASSERT_TRUE(r) << r.error();
}

// Three thread keys whose hashed forms UploadKey checks, so the prospects test can find each
// record by its key; kC holds non-ASCII bytes.
const std::string kA = "abc";
const std::string kB = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kC = "<kunci@контакт.рф>";

// Three records under the Berlin zone and a frozen clock: A has mixed mail around the clock
// change, B is a deal without mail, C straddles the edge of the daily window.
class Upload : public TeamTest {
 protected:
  void SetUp() override {
    add_own_account();
    // The lock is held for the rest of SetUp and released when it returns.
    auto db = st->db->lock();
    // A: first mail just after local midnight before the change (UTC still
    // the day before), its copy in a second Sent mailbox, a follow-up just
    // after local midnight after the change, a real reply, the user's own
    // mail and an automatic reply.
    add_rec(*db, kA, "followup1", 1711900000, 1500000);
    // 1711841400 is 23:30 UTC, 00:30 local CET, so its UTC day and its local day differ; the daily
    // row is on the local day.
    add_msg(*db, {kA, "sent", 1711841400, "<a1@x>", "me@example.com", "", "Sent", "Tawaran"});
    // The same Message-ID in a second Sent mailbox; the daily outreach count stays 1, so the copy
    // is not counted twice.
    add_msg(*db, {kA, "sent", 1711841400, "<a1@x>", "me@example.com", "", "Sent Items", "Tawaran"});
    // 1711924200 is 22:30 UTC, 00:30 local CEST: the follow-up lands on the next local day and
    // becomes last_out.
    add_msg(*db, {kA, "sent", 1711924200, "<a2@x>", "me@example.com", "", "Sent", "Re: Tawaran"});
    // 22:15 UTC: the only reply counted on its local day, and last_in.
    add_msg(*db, {kA, "inbox", 1711923300, "<r1@p>", "p@prospect.test"});
    // The own address in other letter case: that day's reply count stays 1, so this mail is not
    // taken as a reply.
    add_msg(*db, {kA, "inbox", 1711923000, "<own@x>", "ME@Example.com"});
    // 21:53 UTC is 23:53 local, the previous local day, whose reply count is 0, so an automatic
    // reply is not counted.
    add_msg(*db, {kA, "inbox", 1711922000, "<auto@p>", "p@prospect.test", "auto"});
    // Later than the real reply, yet last_in stays 1711923300, so mail in spam is not inbound.
    add_msg(*db, {kA, "spam", 1711923400, "<s@p>", "p@prospect.test"});
    // B: a deal without mail in "sent", changed on 2024-04-01.
    add_rec(*db, kB, "deal", 1711965600);
    // C: first mail 41 days ago (outside the window), follow-up 39 days ago.
    add_rec(*db, kC, "followup1", 1708700000);
    // Outside the window: no daily outreach row, but first_out still reports it.
    add_msg(*db, {kC, "sent", kNow - 41 * 86400, "<c1@x>"});
    // Inside the window: the only activity on its day, one follow-up.
    add_msg(*db, {kC, "sent", kNow - 39 * 86400, "<c2@x>"});
  }
  // On a build failure the test is marked failed and an empty value is returned, so later lookups
  // do not run on a missing result.
  json upload() {
    auto db = st->db->lock();
    auto b = build_team_upload(*db, kNow);
    EXPECT_TRUE(b) << b.error();
    return b ? *b : json();
  }
  // Members built before SetUp runs and kept for the whole test, so every day bucket uses the
  // Berlin rule and every "now" is kNow.
  tvtest::ScopedTz tz{kBerlin};
  tvtest::FixedClock clock{kNow};
};

}  // namespace

// Expected keys are computed from the raw bytes, with no lower-casing or trimming.
TEST(UploadKey, IsTheFirstFortyHexDigitsOfTheSha256OfTheUtf8Key) {
  EXPECT_EQ(team_prospect_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a3");
  EXPECT_EQ(team_prospect_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4");
  EXPECT_EQ(team_prospect_key(kB), "248d6a61d20638b8e5c026930c3e6039a33ce459");
  EXPECT_EQ(team_prospect_key(kC), "1b91073c253a7f50bdef95be8ee5f4bfda7a84c9");
  // A Message-ID keeps its case: the key is of the bytes as they are.
  // Figure from: printf '%s' '<CAHx9Lq2+Vw@Mail.Gmail.COM>' | sha256sum | cut -c1-40
  EXPECT_EQ(team_prospect_key("<CAHx9Lq2+Vw@Mail.Gmail.COM>"), "5633552c387c64fe84ed53bc647b2f9276122e67");
  // The string is built with length 4 so the leading zero byte is kept; each byte becomes two
  // lower-case digits.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex_lower(""), "");
}

TEST(UploadProspect, FollowupDueIsTheReminderElseAFailedAutomaticFollowup) {
  OutreachListItem it;
  it.thread_key = "t";
  it.auto_next_at = 500;
  struct Case {
    std::optional<int64_t> reminder;
    bool auto_failed;
    bool needs;
    std::optional<int64_t> due;
    bool needs_out;
  };
  // Reminder 100 wins over the automatic 500; without a reminder a failed automatic follow-up
  // gives 500; the needs flag alone sets needs_followup with no due time; nothing set gives false.
  for (const Case& c : {Case{100, true, false, 100, true}, Case{std::nullopt, true, false, 500, true},
                        Case{std::nullopt, false, true, std::nullopt, true},
                        Case{std::nullopt, false, false, std::nullopt, false}}) {
    it.followup_due_at = c.reminder;
    it.auto_failed = c.auto_failed;
    it.needs_followup = c.needs;
    TeamProspect p = team_prospect(it, std::nullopt);
    EXPECT_EQ(p.followup_due, c.due);
    EXPECT_EQ(p.needs_followup, c.needs_out);
  }
  // Any bounced_at value marks the prospect bounced.
  it.bounced_at = 7;
  EXPECT_TRUE(team_prospect(it, std::nullopt).bounced);
}

// Only days with activity get a row, in day order, with keys sorted: C's follow-up, A's first
// mail, then A's follow-up and reply together with B's deal.
TEST_F(Upload, DailyRowsFollowLocalDaysAcrossTheDaylightSavingChange) {
  EXPECT_EQ(dump_json(upload()["daily"]),
            R"([{"day":"2024-02-23","deals":0,"followups":1,"outreach":0,"replies":0},)"
            R"({"day":"2024-03-31","deals":0,"followups":0,"outreach":1,"replies":0},)"
            R"({"day":"2024-04-01","deals":1,"followups":1,"outreach":0,"replies":1}])");
}

// Here list order is newest updated_at first: B (1711965600), A (1711900000), C (1708700000).
TEST_F(Upload, ProspectsComeInListOrderWithHashedKeysAndSortedMembers) {
  const json p = upload()["prospects"];
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0]["key"], "248d6a61d20638b8e5c026930c3e6039a33ce459");
  EXPECT_EQ(p[1]["key"], "ba7816bf8f01cfea414140de5dae2223b00361a3");
  EXPECT_EQ(p[2]["key"], "1b91073c253a7f50bdef95be8ee5f4bfda7a84c9");
  std::vector<std::string> keys;
  // items() walks the object in sorted key order, so this checks the exact field set.
  for (const auto& [k, v] : p[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_followup", "bounced", "campaign", "contact_email",
                                            "contact_name", "first_out", "followup_due", "key",
                                            "last_in", "last_out", "needs_followup", "price",
                                            "status", "subject", "updated_at"}));
  // The subject is the first mail's, not the later "Re:".
  EXPECT_EQ(p[1]["first_out"], 1711841400);
  EXPECT_EQ(p[1]["last_out"], 1711924200);
  EXPECT_EQ(p[1]["last_in"], 1711923300);
  EXPECT_EQ(p[1]["price"], 1500000);
  EXPECT_EQ(p[1]["subject"], "Tawaran");
  EXPECT_EQ(p[1]["updated_at"], 1711900000);
  EXPECT_EQ(p[0]["first_out"], nullptr) << "no mail in \"sent\"";
  EXPECT_EQ(p[0]["price"], nullptr);
  EXPECT_EQ(p[0]["status"], "deal");
  EXPECT_EQ(p[2]["first_out"], kNow - 41 * 86400);
}

// Creating a team uploads at once; the body matches the snapshot byte for byte and the recorded
// time is the frozen clock's.
TEST_F(Upload, TheUploadSendsTheSnapshotAndRecordsItsTime) {
  ASSERT_TRUE(call("team_create", R"({"teamName":"T","memberName":"M"})").ok);
  auto sent = fake.calls_of("team_sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, dump_json(upload()));
  EXPECT_EQ(setting("team_last_sync"), std::to_string(kNow));
}

TEST_F(Upload, ADatabaseFailureSendsNothing) {
  store(sample_team());
  {
    auto db = st->db->lock();
    // Without the outreach table the snapshot cannot be built, so the call fails before any
    // request.
    ASSERT_TRUE(db->exec_batch("ALTER TABLE outreach RENAME TO outreach_gone"));
  }
  Answer a = call("team_sync_now");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.error.find("outreach"), std::string::npos) << a.error;
  EXPECT_EQ(fake.count("team_sync"), 0u);
}

namespace {

// A pacing that records each wait and lets the timer run `runs` times.
struct Recorder {
  // Seconds passed to each sleep, in order.
  std::vector<int64_t> waits;
  int runs = 0;
  int limit = 0;
  TimerPacing pacing() {
    TimerPacing p;
    p.sleep = [this](std::chrono::seconds s) { waits.push_back(s.count()); };
    // Post-increment compares the old count, so running answers true exactly limit times.
    p.running = [this] { return runs++ < limit; };
    return p;
  }
};

}  // namespace

// With limit 3 the timer runs three times and records four waits: 4 s first, then 600 s after each
// run.
TEST_F(TeamTest, TheTimerWaitsFourSecondsThenTenMinutesAndUploadsOnlyForAStoredTeam) {
  MakerService local = svc;
  // The timer calls the fake directly instead of going through loopback HTTPS.
  local.http = fake.as_transport();
  Recorder r{.limit = 3};
  team_stats_timer(st, local, r.pacing());
  EXPECT_EQ(r.waits, (std::vector<int64_t>{4, 600, 600, 600}));
  EXPECT_EQ(fake.calls().size(), 0u) << "no team: nothing is asked";

  // An inactive team is refreshed on every run; the service still calls it
  // inactive, so nothing is uploaded.
  const std::string code = fake.add_team("Tim", false);
  ASSERT_TRUE(call("team_join", R"({"code":")" + code + R"(","memberName":"M"})").ok);
  // Counted from here so that the join's own status request is excluded.
  const size_t status_before = fake.count("team_status");
  Recorder r2{.limit = 2};
  team_stats_timer(st, local, r2.pacing());
  EXPECT_EQ(fake.count("team_status"), status_before + 2);
  EXPECT_EQ(fake.count("team_sync"), 0u);

  // Active: one upload per run, failures included.
  fake.set_all_active(true);
  // Every upload answers 500, yet each run still tries again.
  fake.script("team_sync", {500, "{}"});
  Recorder r3{.limit = 3};
  team_stats_timer(st, local, r3.pacing());
  EXPECT_EQ(fake.count("team_sync"), 3u);
}

TEST_F(TeamTest, TheTimerHoldsNoLockWhileTheServiceHangs) {
  store(sample_team());
  // The scripted response is held until fake.release().
  fake.script("team_sync", {200, "{}", false, true});
  Recorder r{.limit = 1};
  // Uses the loopback HTTPS service; std::async runs the timer on its own thread so this thread
  // can probe the lock.
  auto timer = std::async(std::launch::async, [&] { team_stats_timer(st, svc, r.pacing()); });
  // Wait until the upload is on the network, then use the database.
  for (int i = 0; i < 200 && fake.count("team_sync") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake.count("team_sync"), 1u);
  auto other = std::async(std::launch::async, [&] {
    auto db = st->db->lock();
    return db->query_i64("SELECT COUNT(*) FROM outreach");
  });
  // Readiness within 300 ms shows that the hanging timer does not hold the database lock.
  EXPECT_EQ(other.wait_for(300ms), std::future_status::ready);
  EXPECT_EQ(timer.wait_for(0ms), std::future_status::timeout) << "the upload still hangs";
  fake.release();
  // With limit 1, the timer ends once the single held upload returns.
  EXPECT_EQ(timer.wait_for(10s), std::future_status::ready);
}
