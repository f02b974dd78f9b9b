// The send journal's start-up settling on a real database without servers:
// what an ended run left is finished once the server had accepted it, its
// Sent copy queued, or else becomes a reported, visible cut-off send, told
// as far as it got; a send of the running program is left alone.
#include <gtest/gtest.h>

#include <chrono>

#include "core/events.h"
#include "core/settings.h"
#include "send/drafts.h"
#include "send/journal.h"
#include "send/outbox.h"
#include "send/send_request.h"
#include "support/test_support.h"

using namespace tv;

namespace {

class SendJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = test::open_app_state_for_testing(dir_.path());
    events_ = state_->events->subscribe();
    auto c = state_->db->lock();
    auto r = c->execute(
        "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, smtp_port, "
        "smtp_security, username, created_at) VALUES ('A', 'a@contoh.test', '127.0.0.1', 1, 'none', "
        "'127.0.0.1', 1, 'none', 'a', 0)");
    ASSERT_TRUE(r) << r.error();
    account_ = c->last_insert_rowid();
  }

  // An entry as the send path writes it, moved on to `stage`; `ended`
  // moves it to an earlier run.
  struct Entry {
    std::string to, subject;
    JournalStage stage = JournalStage::accepted;
    bool file_copy = true;
    std::optional<int64_t> draft, followup;
    bool ended = true;
  };
  int64_t entry(const Entry& x) {
    SendRequest req;
    req.account_id = account_;
    req.to = x.to;
    req.subject = x.subject;
    req.body = "Halo";
    req.html = "<p>Halo</p>";
    auto c = state_->db->lock();
    auto id = journal_send(*c,
                           JournalEntry{account_, "mid-" + x.subject + "@contoh.test", {x.to},
                                        dump_json(send_request_to_json(req)), x.draft, x.followup,
                                        x.file_copy, "Subject: " + x.subject + "\r\n\r\nHalo\r\n"},
                           1000);
    EXPECT_TRUE(id) << id.error();
    if (x.stage != JournalStage::journalled) { EXPECT_TRUE(set_journal_stage(*c, *id, x.stage)); }
    if (x.ended) { EXPECT_TRUE(c->execute("UPDATE send_journal SET run='ended-run' WHERE id=?1", {*id})); }
    return id.value_or(0);
  }
  // A draft claimed for sending, as `send_email` or the worker claim one.
  int64_t claimed_draft(const std::string& subject, const std::string& to) {
    auto c = state_->db->lock();
    auto id = upsert_draft(*c, std::nullopt, account_, R"({"req":{}})", subject, to);
    EXPECT_TRUE(id && claim_draft_for_sending(*c, *id));
    return id.value_or(0);
  }
  int64_t sending_followup() {
    auto c = state_->db->lock();
    EXPECT_TRUE(c->execute("INSERT INTO outreach(thread_key, account_id, created_at, updated_at) "
                           "VALUES ('t1', ?1, 0, 0)",
                           {account_}));
    EXPECT_TRUE(c->execute("INSERT INTO followups(thread_key, account_id, step, status, due_at, "
                           "created_at, updated_at) VALUES ('t1', ?1, 1, 'sending', 0, 0, 0)",
                           {account_}));
    return c->last_insert_rowid();
  }
  std::string text(const std::string& sql) {
    auto c = state_->db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return RowReader(*st).loose_text();
  }

  test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<EventSubscription> events_;
  int64_t account_ = 0;
};

TEST_F(SendJournal, TheStartSettlesWhatAnEndedRunLeftAsFarAsEachSendGotAndNothingOfItsOwn) {
  const int64_t draft = claimed_draft("Dari draf", "b@prospek.test");
  const int64_t unsent_draft = claimed_draft("Draf belum keluar", "e@prospek.test");
  const int64_t followup = sending_followup();
  // Accepted by the server.
  entry({"a@prospek.test", "Tanpa draf"});
  entry({"b@prospek.test", "Dari draf", JournalStage::accepted, true, draft});
  entry({"c@prospek.test", "Penyedia menyimpan sendiri", JournalStage::accepted, false});
  // Cut off while the server was still to answer.
  entry({"d@prospek.test", "Sedang diantar", JournalStage::delivering});
  // Cut off before the mail could leave.
  entry({"f@prospek.test", "Belum keluar", JournalStage::journalled});
  entry({"e@prospek.test", "Draf belum keluar", JournalStage::journalled, true, unsent_draft});
  entry({"g@prospek.test", "Follow-up belum keluar", JournalStage::journalled, true, std::nullopt, followup});
  {
    // An entry as an earlier version of the program wrote it, without a stage.
    auto c = state_->db->lock();
    ASSERT_TRUE(c->execute(
        "INSERT INTO send_journal(account_id, run, message_id, recipients, request, claimed, file_copy, "
        "raw, created_at) VALUES (?1, 'older-run', 'mid-lama@contoh.test', 'h@prospek.test', ?2, 0, 1, "
        "'Subject: Versi lama', 1000)",
        {account_, dump_json(send_request_to_json(SendRequest{.account_id = account_, .to = "h@prospek.test",
                                                             .subject = "Versi lama"}))}));
  }
  const int64_t running = entry({"z@prospek.test", "Sedang dikirim", JournalStage::journalled, true,
                                 std::nullopt, std::nullopt, false});

  OutboxWorker w(state_);
  EXPECT_EQ(w.repair_interrupted(), 5);
  auto e = events_->next(1000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "scheduled-interrupted");
  EXPECT_EQ(e->payload_json, "5");

  // An accepted send is finished as the send path finishes one: its mail
  // stored as sent, its claimed draft gone, and no draft left for it.
  EXPECT_EQ(text("SELECT group_concat(subject, ';') FROM (SELECT subject FROM messages WHERE folder='sent' "
                 "ORDER BY subject)"),
            "Dari draf;Penyedia menyimpan sendiri;Tanpa draf");
  // Each other cut-off send shows once, as a failed draft or follow-up;
  // those without a row of their own get a draft made from their request.
  // A mail that cannot have left says so; one that may have left says it
  // may have reached the recipient.
  const std::string may_have_left = kCutOffMayHaveLeftText;
  const std::string unsent = kCutOffBeforeSendingText;
  EXPECT_EQ(text("SELECT group_concat(subject || '|' || to_addrs || '|' || status || '|' || last_error, ';') "
                 "FROM (SELECT * FROM drafts ORDER BY subject)"),
            "Belum keluar|f@prospek.test|failed|" + unsent + ";Draf belum keluar|e@prospek.test|failed|" + unsent +
                ";Sedang diantar|d@prospek.test|failed|" + may_have_left + ";Versi lama|h@prospek.test|failed|" +
                may_have_left);
  EXPECT_EQ(text("SELECT status || '|' || reason FROM followups"), "failed|" + unsent);
  {
    auto c = state_->db->lock();
    auto st = c->prepare("SELECT payload FROM drafts WHERE subject='Sedang diantar'");
    ASSERT_TRUE(st && *st->step());
    auto payload = read_draft_payload(RowReader(*st).loose_text());
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->req.to, "d@prospek.test");
    EXPECT_EQ(payload->req.html, std::optional<std::string>("<p>Halo</p>"));
    EXPECT_EQ(payload->mode, std::optional<std::string>("rich"));
  }

  // Sent copies are queued, with their bytes, only for the accepted sends
  // that file one: a copy in Sent tells the user the mail left.
  EXPECT_EQ(text("SELECT group_concat(message_id, ';') FROM (SELECT message_id FROM sent_copy_queue ORDER BY id)"),
            "mid-Tanpa draf@contoh.test;mid-Dari draf@contoh.test");
  EXPECT_EQ(text("SELECT raw FROM sent_copy_queue ORDER BY id LIMIT 1"), "Subject: Tanpa draf\r\n\r\nHalo\r\n");
  // The running program's send is not touched.
  EXPECT_EQ(text("SELECT group_concat(id) FROM send_journal"), std::to_string(running));

  // Settled once: a second start finds nothing, says nothing and stores
  // nothing again.
  EXPECT_EQ(w.repair_interrupted(), 0);
  EXPECT_FALSE(events_->next(100));
  EXPECT_EQ(text("SELECT COUNT(*) FROM messages"), "3");
  EXPECT_EQ(text("SELECT COUNT(*) FROM sent_copy_queue"), "2");
}

}  // namespace
