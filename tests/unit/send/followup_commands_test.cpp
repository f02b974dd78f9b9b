// The follow-up commands on an in-memory database: what they change, what
// they refuse, and the preview of a follow-up as the worker would send it.
#include <gtest/gtest.h>

#include <memory>

#include "core/dispatcher.h"
#include "send/followup_compose.h"
#include "send/followup_commands.h"
#include "send/send_commands.h"
#include "unit/outreach/outreach_fixture.h"

using namespace tv;
using namespace tvtest;

namespace {

// 2024-06-05 is a Wednesday.
constexpr int64_t kWed10 = 1717581600;  // 2024-06-05 10:00 UTC
// Three days after kWed10 at the same hour: 3 × 86400 = 259200 s, a Saturday.
constexpr int64_t kSat10 = kWed10 + 3 * 86400;
// Five days minus two hours: 432000 − 7200 = 424800 s after kWed10, which is Monday at 08:00.
constexpr int64_t kMon08 = kWed10 + 5 * 86400 - 2 * 3600;

// In-memory database with one account that has a signature, auto follow-up switched on for thread
// t1, and one sent message from five days before kWed10.
class FollowupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = open_test_db();
    // The AppState is built by hand, with only db set.
    st_ = std::make_shared<AppState>();
    st_->db = std::make_shared<Db>(std::move(conn));
    auto c = st_->db->lock();
    account_ = add_account(*c);
    ASSERT_TRUE(c->execute("UPDATE accounts SET signature='Salam, Tim' WHERE id=?1", {account_}));
    add_outreach(*c, {.thread_key = "t1", .auto_followup = true});
    // The subject mixes reply and forward prefixes with doubled spaces. The preview expects "Re:
    // Kerja sama", so the prefixes are stripped and a single "Re: " is put back.
    add_message(*c, {.thread_key = "t1", .folder = "sent", .date = kWed10 - 5 * 86400,
                     .subject = "RE: Fwd:  re:  Kerja sama", .from_addr = "me@example.com",
                     .from_name = "Saya"});
  }

  int64_t add(const Fu& f) {
    auto c = st_->db->lock();
    return add_followup(*c, f);
  }
  FuState state_of(int64_t id) {
    auto c = st_->db->lock();
    return followup_state(*c, id);
  }

  // Both of these members are constructed before SetUp runs. UTC fixes how the weekend rule, the
  // start hour and the quoted date are computed; the clock stays at kWed10.
  ScopedTz tz_{"UTC"};
  FixedClock clock_{kWed10};
  std::shared_ptr<AppState> st_;
  int64_t account_ = 0;
};

TEST_F(FollowupCommands, EditStoresTextsAndATimeInsideTheWindowAndRefusesClosedRows) {
  const int64_t queued = add({.thread_key = "t1", .due_at = kWed10});
  // A minute in the past is still accepted; a second more is not.
  EXPECT_TRUE(edit_followup(*st_, queued, "  Judul  ", "\n Isi sendiri \n\n", kWed10 - 60));
  // The accepted time is stored unchanged; it is not moved forward to now.
  auto s = state_of(queued);
  EXPECT_EQ(s.due_at, kWed10 - 60);
  {
    auto c = st_->db->lock();
    auto row = load_followup(*c, queued);
    ASSERT_TRUE(row && *row);
    // The subject is trimmed at both ends, but the body loses only trailing whitespace: "\n Isi
    // sendiri \n\n" becomes "\n Isi sendiri".
    EXPECT_EQ((*row)->subject, "Judul");
    EXPECT_EQ((*row)->body, "\n Isi sendiri");
  }
  // 61 seconds in the past is past the one-minute tolerance.
  auto past = edit_followup(*st_, queued, "", "", kWed10 - 61);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), kFollowupTimePassed);

  // A Saturday moves to Monday's start hour (weekends skipped by default).
  EXPECT_TRUE(edit_followup(*st_, queued, "", "", kSat10));
  // kSat10 lands on a weekend, so it is moved to kMon08.
  EXPECT_EQ(state_of(queued).due_at, kMon08);

  // A failed row is queued again, unforced and without its reason.
  const int64_t failed = add({.thread_key = "t1", .status = "failed", .due_at = kWed10, .force_now = true});
  // Editing a failed row also resets its status, forcing flag and reason.
  EXPECT_TRUE(edit_followup(*st_, failed, "", "", kWed10 + 3600));
  s = state_of(failed);
  EXPECT_EQ(s.status, "queued");
  EXPECT_FALSE(s.force_now);
  EXPECT_EQ(s.reason, "");

  // Sent, cancelled and sending rows all refuse the edit with the same error and keep their
  // status.
  for (const char* status : {"sent", "cancelled", "sending"}) {
    const int64_t id = add({.thread_key = "t1", .status = status, .due_at = kWed10});
    auto r = edit_followup(*st_, id, "x", "y", kWed10 + 3600);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), kFollowupClosed);
    EXPECT_EQ(state_of(id).status, status);
  }
  // An unknown id gets kFollowupClosed here, whereas stop and get report kFollowupNotFound.
  auto missing = edit_followup(*st_, 9999, "", "", kWed10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kFollowupClosed);
}

TEST_F(FollowupCommands, SendNowForcesQueuedOrFailedRowsOnly) {
  const int64_t failed = add({.thread_key = "t1", .status = "failed", .due_at = kWed10 + 86400});
  {
    auto c = st_->db->lock();
    // A stored reason lets the test see send-now clear it.
    ASSERT_TRUE(c->execute("UPDATE followups SET reason='SMTP gagal' WHERE id=?1", {failed}));
  }
  // The row was due a day later; send-now pulls due_at back to now (kWed10), forces it and stamps
  // updated_at.
  ASSERT_TRUE(followup_send_now(*st_, failed));
  auto s = state_of(failed);
  EXPECT_EQ(s.status, "queued");
  EXPECT_TRUE(s.force_now);
  EXPECT_EQ(s.due_at, kWed10);
  EXPECT_EQ(s.updated_at, kWed10);
  EXPECT_EQ(s.reason, "");

  for (const char* status : {"sent", "cancelled", "sending"}) {
    const int64_t id = add({.thread_key = "t1", .status = status, .due_at = kWed10 + 600});
    auto r = followup_send_now(*st_, id);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), kFollowupClosed);
    // A refused row is not left forced.
    EXPECT_FALSE(state_of(id).force_now);
  }
}

TEST_F(FollowupCommands, StopSwitchesTheThreadOffEvenFromASentRow) {
  const int64_t sent = add({.thread_key = "t1", .status = "sent", .due_at = kWed10 - 86400});
  const int64_t queued = add({.thread_key = "t1", .step = 2, .due_at = kWed10 + 86400});
  const int64_t failed = add({.thread_key = "t1", .status = "failed", .due_at = kWed10});
  const int64_t sending = add({.thread_key = "t1", .status = "sending", .due_at = kWed10});
  // Stopping through a sent row still acts on the whole thread: queued and failed rows are
  // cancelled with a reason, while the sent and sending rows keep their status.
  ASSERT_TRUE(stop_followup(*st_, sent));
  EXPECT_EQ(state_of(sent).status, "sent");
  for (int64_t id : {queued, failed}) {
    EXPECT_EQ(state_of(id).status, "cancelled");
    EXPECT_EQ(state_of(id).reason, "Dihentikan manual.");
  }
  EXPECT_EQ(state_of(sending).status, "sending");
  {
    auto c = st_->db->lock();
    EXPECT_EQ(count_rows(*c, "SELECT auto_followup FROM outreach WHERE thread_key='t1'"), 0);
  }
  // An unknown id is reported as not found.
  auto missing = stop_followup(*st_, 9999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kFollowupNotFound);
}

TEST_F(FollowupCommands, PreviewShowsTheMailAsSentAndNeverQuotesADraft) {
  int64_t reply = 0;
  {
    auto c = st_->db->lock();
    // The newest real message of the thread, then a newer unsent draft.
    reply = add_message(*c, {.thread_key = "t1", .folder = "inbox", .date = kWed10 - 86400,
                                          .from_addr = "p@prospect.test"});
    // The entity is decoded only once, so "&amp;lt;" stays "&lt;" in the quote. Paragraph, div and
    // br boundaries become separate "> " lines.
    ASSERT_TRUE(c->execute("UPDATE messages SET body_html='<p>Satu &amp;lt; dua</p><div>Tiga<br/>empat</div>' "
                           "WHERE id=?1",
                           {reply}));
    // A newer message in the drafts folder whose text must appear neither in the quote nor as the
    // reply target.
    const int64_t draft = add_message(*c, {.thread_key = "t1", .folder = "drafts", .date = kWed10 - 60});
    ASSERT_TRUE(c->execute("UPDATE messages SET body_text='RAHASIA' WHERE id=?1", {draft}));
  }
  const int64_t id = add({.thread_key = "t1", .due_at = kWed10});
  auto p = get_followup(*st_, id);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["subject"], "Re: Kerja sama");
  // The step-1 default text with placeholders filled from the reply's sender address and the
  // contact name the fixture supplies.
  EXPECT_EQ((*p)["own_text"], fill_placeholders(kFollowupStep1Text, "p@prospect.test", "Budi"));
  EXPECT_EQ((*p)["custom"], false);
  EXPECT_EQ((*p)["row"]["id"], id);
  // Own text, a blank line, the account signature, a blank line, then an attribution line with the
  // reply's date (kWed10 − 86400, shown day/month/year in UTC) and sender, followed by the quoted
  // lines.
  EXPECT_EQ((*p)["body"],
            "Halo Budi,\n\nMenindaklanjuti email saya sebelumnya. Apakah ada kesempatan untuk membahasnya?\n\n"
            "Terima kasih,\n\nSalam, Tim\n\nPada 04/06/2024 10:00, p@prospect.test menulis:\n"
            "> Satu &lt; dua\n> Tiga\n> empat");
  {
    auto c = st_->db->lock();
    auto row = load_followup(*c, id);
    ASSERT_TRUE(row && *row);
    // The request the worker would send goes to the reply's sender as plain text with no tracking,
    // answering the inbox message.
    auto req = compose_followup(*c, **row);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->to, "p@prospect.test");
    EXPECT_FALSE(req->html.has_value());
    EXPECT_FALSE(req->track.has_value());
    EXPECT_EQ(req->reply_to_id, reply) << "the reply, not the newer draft";
    // Giving the row its own subject flips custom to true, and the preview then uses that subject.
    ASSERT_TRUE(c->execute("UPDATE followups SET subject='Judul sendiri' WHERE id=?1", {id}));
  }
  p = get_followup(*st_, id);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["custom"], true);
  EXPECT_EQ((*p)["subject"], "Judul sendiri");

  auto missing = get_followup(*st_, 9999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kFollowupNotFound);
}

TEST_F(FollowupCommands, ListKeepsOpenRowsAndAFortnightOfHistory) {
  const int64_t queued = add({.thread_key = "t1", .due_at = kWed10 + 100});
  const int64_t failed = add({.thread_key = "t1", .status = "failed", .due_at = kWed10 + 500});
  const int64_t recent = add({.thread_key = "t1", .status = "cancelled"});
  const int64_t old = add({.thread_key = "t1", .status = "cancelled"});
  const int64_t old_failed = add({.thread_key = "t1", .status = "failed", .due_at = kWed10 + 900});
  {
    auto c = st_->db->lock();
    // 13 days ago is kept and 15 days ago is dropped from the list; the failed row from 99 days
    // ago stays because failed rows remain open.
    ASSERT_TRUE(c->execute("UPDATE followups SET updated_at=?2 WHERE id=?1", {recent, kWed10 - 13 * 86400}));
    ASSERT_TRUE(c->execute("UPDATE followups SET updated_at=?2 WHERE id=?1", {old, kWed10 - 15 * 86400}));
    ASSERT_TRUE(c->execute("UPDATE followups SET updated_at=?2 WHERE id=?1", {old_failed, kWed10 - 99 * 86400}));
  }
  auto list = list_followups(*st_);
  ASSERT_TRUE(list) << list.error();
  std::vector<int64_t> ids;
  for (const auto& r : *list) ids.push_back(r["id"].get<int64_t>());
  // Both failed rows come first, then the queued row, then the recent cancelled one.
  EXPECT_EQ(ids, (std::vector<int64_t>{failed, old_failed, queued, recent}));
}

TEST_F(FollowupCommands, AreRegisteredWithTheirTableArguments) {
  Dispatcher d(st_, 1);
  ASSERT_TRUE(register_send_commands(d));
  const int64_t id = add({.thread_key = "t1", .status = "failed", .due_at = kWed10});
  // The id is passed as a JSON number in the arguments object.
  auto a = d.call("followup_send_now", R"({"id":)" + std::to_string(id) + "}");
  EXPECT_TRUE(a.ok) << a.error;
  // Only id, subject and body are sent, so parsing fails; the command needs at least one more
  // argument.
  a = d.call("edit_followup", R"({"id":)" + std::to_string(id) + R"(,"subject":"","body":""})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("invalid args", 0), 0u) << a.error;
}

}  // namespace
