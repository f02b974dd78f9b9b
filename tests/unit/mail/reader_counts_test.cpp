// Reading a message with its thread, the folder list with unread numbers,
// the navigation counts, and the four commands through the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/badge.h"
#include "core/dispatcher.h"
#include "core/settings.h"
#include "mail/counts.h"
#include "mail/mail_commands.h"
#include "mail/reader.h"
#include "outreach/outreach_list.h"
#include "store_fixture.h"

using namespace tv;

namespace {

// Two accounts let the tests show that threads take in messages from other accounts while mailbox
// lists stay within one account.
class ReaderTest : public mailtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    a_ = add_account("me@a.test");
    b_ = add_account("me@b.test");
  }
  // Reads the stored column, so tests check what was written to the database, not only the JSON
  // answer.
  int64_t seen_of(int64_t id) { return count("SELECT seen FROM messages WHERE id=?1", {id}); }

  int64_t a_ = 0, b_ = 0;
};

TEST_F(ReaderTest, GetMessageMarksReadAndLoadsTheThread) {
  ParsedMessage first = msg(a_, "sent", 100, "Penawaran");
  first.thread_key = "K";
  first.seen = true;
  ParsedMessage reply = msg(a_, "inbox", 300, "Re: Penawaran");
  reply.thread_key = "K";
  reply.uid = 9;
  reply.attachments = "[{\"name\":\"a.pdf\",\"size\":5}]";
  ParsedMessage other_account = msg(b_, "inbox", 200, "Re: Penawaran");
  other_account.thread_key = "K";
  const int64_t first_id = store(first);
  const int64_t reply_id = store(reply);
  const int64_t other_id = store(other_account);
  store(msg(a_, "inbox", 250, "Lain"));  // another thread

  // An absent markRead and true both mark the message read. The row is reset to unseen before each
  // pass, so the second pass checks a fresh write.
  for (const auto& mark : {std::optional<bool>(), std::optional<bool>(true)}) {
    exec("UPDATE messages SET seen=0 WHERE id=?1", {reply_id});
    auto r = get_message(state(), reply_id, mark);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(seen_of(reply_id), 1);
    const ojson& j = *r;
    EXPECT_EQ(j["message"]["seen"], true);
    std::vector<int64_t> thread;
    for (const auto& m : j["thread"]) thread.push_back(m["id"].get<int64_t>());
    // The thread is in date order (100, 200, 300) and includes account b's message with the same
    // key. The date-250 message is left out because msg() keyed it t-250.
    EXPECT_EQ(thread, (std::vector<int64_t>{first_id, other_id, reply_id}));
    EXPECT_EQ(j["thread"][2]["seen"], true);  // the thread shows the new state
    EXPECT_TRUE(j["outreach"].is_null());
    EXPECT_EQ(j["followups"], ojson::array());
    EXPECT_TRUE(j["outreach_price"].is_null());
  }
}

TEST_F(ReaderTest, MarkReadFalseAndAlreadyReadWriteNothing) {
  ParsedMessage m = msg(a_, "inbox", 100);
  m.uid = 3;
  const int64_t id = store(m);
  auto r = get_message(state(), id, false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["message"]["seen"], false);
  EXPECT_EQ(seen_of(id), 0);

  // With the row already read, false still reports true: the flag only withholds the write and
  // never clears seen.
  exec("UPDATE messages SET seen=1 WHERE id=?1", {id});
  auto again = get_message(state(), id, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["message"]["seen"], true);
}

// The outreach record is found through the message's thread key, T.
TEST_F(ReaderTest, OutreachFollowupsAndPrice) {
  ParsedMessage m = msg(a_, "sent", 100, "Penawaran");
  m.thread_key = "T";
  const int64_t id = store(m);
  add_outreach("T", a_, "terkirim");
  auto r = get_message(state(), id, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["outreach"]["status"], "terkirim");
  EXPECT_EQ((*r)["outreach"]["thread_key"], "T");
  // add_outreach was given no price, so the column is NULL.
  EXPECT_TRUE((*r)["outreach_price"].is_null());

  exec("UPDATE outreach SET price=1500000 WHERE thread_key='T'");
  // Steps are inserted as 2 then 1, so the id order differs from the step order; the checks below
  // show that follow-ups come back by id.
  for (int step : {2, 1}) {
    exec("INSERT INTO followups(thread_key, account_id, step, status, due_at, created_at, "
         "updated_at) VALUES ('T', ?1, ?2, 'queued', 500, 0, 0)",
         {a_, static_cast<int64_t>(step)});
  }
  r = get_message(state(), id, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["outreach_price"], 1500000);
  ASSERT_EQ((*r)["followups"].size(), 2u);
  EXPECT_EQ((*r)["followups"][0]["step"], 2);  // follow-up id order
  EXPECT_EQ((*r)["followups"][1]["step"], 1);
  // Each follow-up carries the subject of the message in its thread.
  EXPECT_EQ((*r)["followups"][0]["thread_subject"], "Penawaran");
}

TEST_F(ReaderTest, MissingRowAndMessageJson) {
  auto missing = get_message(state(), 999, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // The error text for a missing id is passed through unchanged from the database layer.
  EXPECT_EQ(missing.error(), "Query returned no rows");

  ParsedMessage p = msg(a_, "inbox", 77, "S");
  p.message_id = "mid@x";
  // A bare file name in the attachment list is written out as an object with size 0, as the
  // expected JSON shows.
  p.attachments = "[\"lama.txt\"]";
  const int64_t id = store(p);
  auto m = with_db([&](Conn& c) { return load_message(c, id); });
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(write_message_json(*m).dump(),
            "{\"id\":" + std::to_string(id) + ",\"account_id\":" + std::to_string(a_) +
                ",\"folder\":\"inbox\",\"mailbox\":\"INBOX\",\"uid\":null,\"message_id\":\"mid@x\","
                "\"references_hdr\":\"\",\"thread_key\":\"t-77\",\"from_name\":\"Pengirim\","
                "\"from_addr\":\"sender@example.test\",\"to_addrs\":\"me@example.test\","
                "\"cc_addrs\":\"\",\"subject\":\"S\",\"date\":77,\"body_text\":\"Isi pesan S\","
                "\"body_html\":\"<p>S</p>\",\"attachments\":[{\"name\":\"lama.txt\",\"size\":0}],"
                "\"seen\":false}");
  // Setting uid after loading shows that a set uid is written as a number, while an unset one is
  // written as null.
  m->uid = 12;
  EXPECT_EQ(write_message_json(*m)["uid"], 12);
}

TEST_F(ReaderTest, MailboxListOrderAndUnread) {
  struct Box {
    int64_t account;
    const char* name;
    const char* kind;
    const char* display;
  };
  // The expected order puts the kinds inbox, drafts, sent and trash first. The rest are sorted by
  // name ignoring case, so alpha comes before Odd, and the unknown kind weird sorts among them.
  const Box boxes[] = {{a_, "Zeta", "other", "Zeta"},   {a_, "alpha", "other", "alpha"},
                       {a_, "Odd", "weird", "Odd"},     {a_, "Trash", "trash", "Trash"},
                       {a_, "[Gmail]/Sent", "sent", "Sent"}, {a_, "Drafts", "drafts", "Drafts"},
                       {a_, "INBOX", "inbox", "INBOX"}, {b_, "INBOX", "inbox", "INBOX"}};
  for (const auto& b : boxes) {
    exec("INSERT INTO mailboxes(account_id, name, kind, display) VALUES (?1, ?2, ?3, ?4)",
         {b.account, std::string(b.name), std::string(b.kind), std::string(b.display)});
  }
  auto put = [&](int64_t acc, const char* mailbox, bool seen, const char* kind = "") {
    // Taking the date from the current message count keeps each date, and so each msg() thread
    // key, distinct.
    ParsedMessage m = msg(acc, "inbox", 100 + count("SELECT COUNT(*) FROM messages"));
    m.mailbox = mailbox;
    m.seen = seen;
    const int64_t id = store(m);
    exec("UPDATE messages SET inbound_kind=?2 WHERE id=?1", {id, std::string(kind)});
  };
  // INBOX counts 2: both unseen rows, including the bounce. The seen row, Ghost (it has no mailbox
  // row), lower-case "inbox" (a different name) and account b's INBOX are all left out of the
  // INBOX count.
  put(a_, "INBOX", false);
  put(a_, "INBOX", false, "bounce");  // counted whatever its classification
  put(a_, "INBOX", true);
  put(a_, "alpha", false);
  put(a_, "Ghost", false);  // no mailbox row: not listed
  put(a_, "inbox", false);  // another name
  put(b_, "INBOX", false);

  auto rows = with_db([&](Conn& c) { return query_mailboxes(c, a_); });
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.name + "=" + std::to_string(r.unread));
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX=2", "Drafts=0", "[Gmail]/Sent=0", "Trash=0",
                                             "alpha=1", "Odd=0", "Zeta=0"}));
  EXPECT_EQ(mailbox_info_to_json((*rows)[2]).dump(),
            "{\"account_id\":" + std::to_string(a_) +
                ",\"name\":\"[Gmail]/Sent\",\"kind\":\"sent\",\"display\":\"Sent\",\"unread\":0}");
  // An unknown account gives an empty list, not an error.
  auto none = with_db([&](Conn& c) { return query_mailboxes(c, 999); });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ReaderTest, CountsOnAFixture) {
  // The clock is fixed at 10,000,000 so that "now minus N days" below gives a stable result for
  // which reminders are due.
  set_clock_for_testing([] { return int64_t{10'000'000}; });
  const int64_t now = 10'000'000, day = 86400;
  {
    auto empty = with_db([&](Conn& c) { return read_counts(c); });
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, Counts{});
  }
  add_outreach("T1", a_, "terkirim");
  struct Row {
    const char* folder;
    bool seen;
    const char* kind;
    const char* thread;
    const char* from;
  };
  // Seven rows are unseen in the inbox, and all of them count toward inbox_unread.
  const Row rows[] = {
      {"sent", false, "", "T1", "me@a.test"},           // T1 was answered after this
      {"inbox", false, "", "U1", "x@x.test"},           // ordinary
      {"inbox", false, "", "U2", "y@x.test"},           // ordinary
      {"inbox", false, "bounce", "T1", "mailer-daemon@x.test"},
      {"inbox", false, "auto", "T1", "prospect@x.test"},
      {"inbox", false, "self", "T1", "me@a.test"},
      {"inbox", false, "", "T1", "prospect@x.test"},    // prospect reply
      {"inbox", true, "", "T1", "prospect@x.test"},     // read prospect reply
      {"inbox", false, "", "T1", "ME@A.TEST"},          // own address, unclassified
      {"archive", false, "", "T1", "prospect@x.test"},  // prospect reply outside the inbox
  };
  int64_t date = 100;
  for (const auto& r : rows) {
    ParsedMessage m = msg(a_, r.folder, ++date);
    m.seen = r.seen;
    m.thread_key = r.thread;
    m.from_addr = r.from;
    const int64_t id = store(m);
    exec("UPDATE messages SET inbound_kind=?2 WHERE id=?1", {id, std::string(r.kind)});
  }
  auto u = with_db([&](Conn& c) { return unread_counts(c); });
  ASSERT_TRUE(u.has_value()) << u.error();
  // unread is 4: U1, U2, the unclassified prospect reply and the capitalised own-address row. The
  // bounce, auto and self kinds, the sent row and the archive row are left out. prospect_unread is
  // 1 because the own-address row in capitals is not taken as a prospect reply.
  EXPECT_EQ(u->unread, 4);
  EXPECT_EQ(u->prospect_unread, 1);

  // Manual reminders: due, not yet due, automatic, replied.
  struct Tracked {
    const char* key;
    int64_t sent_at;
    int64_t auto_followup;
    std::optional<int64_t> reply_at;
  };
  // Each record has followup_days 4. D1, sent 10 days ago with no reply, is the only due one: D2
  // is 1 day old, D3 is automatic and D4 has a reply.
  const Tracked tracked[] = {{"D1", now - 10 * day, 0, std::nullopt},
                             {"D2", now - 1 * day, 0, std::nullopt},
                             {"D3", now - 10 * day, 1, std::nullopt},
                             {"D4", now - 10 * day, 0, now - 9 * day}};
  for (const auto& t : tracked) {
    add_outreach(t.key, a_, "terkirim");
    exec("UPDATE outreach SET auto_followup=?2, followup_days=4 WHERE thread_key=?1",
         {std::string(t.key), t.auto_followup});
    ParsedMessage s = msg(a_, "sent", t.sent_at);
    s.thread_key = t.key;
    s.seen = true;
    store(s);
    if (t.reply_at) {
      ParsedMessage r = msg(a_, "inbox", *t.reply_at);
      r.thread_key = t.key;
      r.seen = true;
      store(r);
    }
  }
  // queued and sending together make auto_queued 3, failed makes auto_failed 1, and sent and
  // cancelled count toward neither.
  const char* statuses[] = {"queued", "queued", "sending", "failed", "sent", "cancelled"};
  for (const char* s : statuses) {
    exec("INSERT INTO followups(thread_key, account_id, step, status, due_at, created_at, "
         "updated_at) VALUES ('D3', ?1, 1, ?2, 0, 0, 0)",
         {a_, std::string(s)});
  }
  std::atomic<int> badge_calls{0};
  set_badge_refresher([&](Conn& c) {
    ++badge_calls;
    EXPECT_TRUE(unread_counts(c).has_value());  // called with the locked connection
  });
  auto j = counts(state());
  // Both hooks are cleared before the first ASSERT, which returns early on failure and would
  // otherwise leave them set for later tests.
  set_badge_refresher({});
  set_clock_for_testing({});
  ASSERT_TRUE(j.has_value()) << j.error();
  // One counts() call triggers exactly one badge refresh.
  EXPECT_EQ(badge_calls.load(), 1);
  EXPECT_EQ(j->dump(),
            "{\"inbox_unread\":7,\"prospect_unread\":1,\"followup_due\":1,\"auto_queued\":3,"
            "\"auto_failed\":1}");
}

// The counts read only the candidate records of the outreach list; the
// number must be the list's own count of due reminders.
TEST_F(ReaderTest, DueFollowupCountMatchesTheOutreachList) {
  const int64_t now = 50'000'000, day = 86400;
  set_clock_for_testing([&] { return now; });
  const char* statuses[] = {"baru", "terkirim", "followup1", "followup2", "dibalas", "deal"};
  int n = 0;
  for (const char* status : statuses)
    for (int64_t auto_fu : {0, 1})
      for (bool bounced : {false, true})
        for (int timing = 0; timing < 5; ++timing) {
          // 6 statuses × 2 × 2 × 5 timings give 120 records, keyed K1 to K120.
          const std::string key = "K" + std::to_string(++n);
          add_outreach(key, a_, status);
          // followup_days is 3 except in timing 4. So timing 1, sent 30 days ago, is past due, and
          // timing 2, sent one day ago, is not.
          exec("UPDATE outreach SET auto_followup=?2, followup_days=?3, bounced_at=?4 WHERE "
               "thread_key=?1",
               {key, auto_fu, int64_t{timing == 4 ? 9'000'000'000'000'000'000 : 3},
                bounced ? SqlValue(now) : SqlValue(nullptr)});
          // 0: no mail; 1: sent long ago; 2: sent lately; 3: sent, then a real reply;
          // 4: sent long ago with a reminder time beyond the range of the clock.
          if (timing == 0) continue;
          ParsedMessage sent = msg(a_, "sent", now - (timing == 2 ? day : 30 * day));
          sent.thread_key = key;
          store(sent);
          if (timing == 3) {
            // The reply sits in the archive folder, so a reply outside the inbox still counts as
            // an answer.
            ParsedMessage reply = msg(a_, "archive", now - 2 * day);
            reply.thread_key = key;
            store(reply);
          }
        }
  // needs_followup is summed as 0 or 1 over every list row, which gives the list's own count.
  const int64_t expected = with_db([&](Conn& c) -> int64_t {
    auto items = list_outreach_rows(c);
    EXPECT_TRUE(items.has_value());
    int64_t due = 0;
    for (const auto& it : items.value_or(std::vector<OutreachListItem>{})) due += it.needs_followup;
    return due;
  });
  // now_unix() reads the test clock, so it equals now.
  auto got = with_db([&](Conn& c) { return count_due_followups(c, now_unix()); });
  set_clock_for_testing({});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(expected, 2);  // terkirim and followup1, manual, not bounced, sent long ago
}

TEST_F(ReaderTest, CommandsThroughTheDispatcher) {
  Dispatcher d(state_, 2);
  ASSERT_TRUE(register_mail_commands(d).has_value());
  ParsedMessage m = msg(a_, "inbox", 100, "Halo dunia");
  const int64_t id = store(m);

  // The query "dunia" finds the message through its subject.
  Answer list = d.call("list_messages", R"({"folder":"all","query":"dunia","limit":10,"offset":0})");
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_NE(list.value_json.find("\"subject\":\"Halo dunia\""), std::string::npos);
  // Optional keys may be given as explicit nulls.
  list = d.call("list_messages", R"({"folder":"all","accountId":null,"mailbox":null,"filter":null,)"
                                 R"("query":"","limit":10,"offset":0})");
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_EQ(list.value_json.front(), '[');

  // offset must be given even when every other paging key is present; leaving it out is refused
  // with an error naming the key.
  Answer refused = d.call("list_messages", R"({"folder":"all","query":"","limit":10})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("missing required key offset"), std::string::npos) << refused.error;

  Answer got = d.call("get_message", "{\"id\":" + std::to_string(id) + ",\"markRead\":null}");
  ASSERT_TRUE(got.ok) << got.error;
  // rfind at position 0 tests a prefix: the answer must open with the message object for this id.
  EXPECT_EQ(got.value_json.rfind("{\"message\":{\"id\":" + std::to_string(id), 0), 0u);
  EXPECT_EQ(seen_of(id), 1);

  Answer boxes = d.call("list_mailboxes", "{\"accountId\":" + std::to_string(a_) + "}");
  ASSERT_TRUE(boxes.ok) << boxes.error;
  // No mailbox rows were inserted, so the list is empty.
  EXPECT_EQ(boxes.value_json, "[]");

  Answer c = d.call("counts", "{}");
  ASSERT_TRUE(c.ok) << c.error;
  // inbox_unread is 0 because get_message above already marked the only message read.
  EXPECT_EQ(c.value_json,
            "{\"inbox_unread\":0,\"prospect_unread\":0,\"followup_due\":0,\"auto_queued\":0,"
            "\"auto_failed\":0}");
}

}  // namespace
