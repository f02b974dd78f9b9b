// The send journal's start-up settling on a real database without servers:
// what an ended run left becomes a reported, visible cut-off send and a
// queued Sent copy; a send of the running program is left alone.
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

  // An entry as the send path writes it; `ended` moves it to an earlier run.
  int64_t entry(const std::string& to, const std::string& subject, bool claimed, bool file_copy,
                bool ended) {
    SendRequest req;
    req.account_id = account_;
    req.to = to;
    req.subject = subject;
    req.body = "Halo";
    req.html = "<p>Halo</p>";
    auto c = state_->db->lock();
    auto id = journal_send(*c,
                           JournalEntry{account_, "mid-" + subject + "@contoh.test", {to},
                                        dump_json(send_request_to_json(req)), claimed, file_copy,
                                        "Subject: " + subject + "\r\n\r\nHalo\r\n"},
                           1000);
    EXPECT_TRUE(id) << id.error();
    if (ended) { EXPECT_TRUE(c->execute("UPDATE send_journal SET run='ended-run' WHERE id=?1", {*id})); }
    return id.value_or(0);
  }
  std::string text(const std::string& sql) {
    auto c = state_->db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->col_text(0);
  }

  test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<EventSubscription> events_;
  int64_t account_ = 0;
};

TEST_F(SendJournal, TheStartSettlesWhatAnEndedRunLeftAndNothingOfItsOwn) {
  entry("a@prospek.test", "Tanpa draf", false, true, true);
  entry("b@prospek.test", "Dari draf", true, true, true);
  entry("c@prospek.test", "Penyedia menyimpan sendiri", false, false, true);
  const int64_t running = entry("d@prospek.test", "Sedang dikirim", false, true, false);
  {
    // The draft that stands for the claimed entry.
    auto c = state_->db->lock();
    auto id = upsert_draft(*c, std::nullopt, account_, R"({"req":{}})", "Dari draf", "b@prospek.test");
    ASSERT_TRUE(id && claim_draft_for_sending(*c, *id));
  }

  OutboxWorker w(state_);
  EXPECT_EQ(w.repair_interrupted(), 3);
  auto e = events_->next(1000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "scheduled-interrupted");
  EXPECT_EQ(e->payload_json, "3");

  // Each cut-off send shows once, as a failed draft with the cut-off text;
  // the one without a draft of its own gets one made from its request.
  EXPECT_EQ(text("SELECT group_concat(subject || '|' || to_addrs || '|' || status, ';') FROM "
                 "(SELECT * FROM drafts ORDER BY subject)"),
            "Dari draf|b@prospek.test|failed;Penyedia menyimpan sendiri|c@prospek.test|failed;"
            "Tanpa draf|a@prospek.test|failed");
  EXPECT_EQ(text("SELECT COUNT(*) FROM drafts WHERE last_error='" + std::string(kInterruptedText) + "'"), "3");
  {
    auto c = state_->db->lock();
    auto st = c->prepare("SELECT payload FROM drafts WHERE subject='Tanpa draf'");
    ASSERT_TRUE(st && *st->step());
    auto payload = read_draft_payload(st->col_text(0));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->req.to, "a@prospek.test");
    EXPECT_EQ(payload->req.html, std::optional<std::string>("<p>Halo</p>"));
    EXPECT_EQ(payload->mode, std::optional<std::string>("rich"));
  }

  // Sent copies are queued for the sends that file one, with their bytes.
  EXPECT_EQ(text("SELECT group_concat(message_id, ';') FROM (SELECT message_id FROM sent_copy_queue ORDER BY id)"),
            "mid-Tanpa draf@contoh.test;mid-Dari draf@contoh.test");
  EXPECT_EQ(text("SELECT raw FROM sent_copy_queue ORDER BY id LIMIT 1"), "Subject: Tanpa draf\r\n\r\nHalo\r\n");
  // The running program's send is not touched.
  EXPECT_EQ(text("SELECT group_concat(id) FROM send_journal"), std::to_string(running));

  // Settled once: a second start finds nothing and says nothing.
  EXPECT_EQ(w.repair_interrupted(), 0);
  EXPECT_FALSE(events_->next(100));
}

}  // namespace
