// Storing parsed messages: duplicate rules, the snippet, the attachment list
// JSON and the full-text index kept by the triggers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/attachment_list.h"
#include "mail/reader.h"
#include "mail/sync.h"
#include "store_fixture.h"

using namespace tv;

namespace {

// Adds nothing to StoreFixture; the store tests below run against the fixture's database, and the
// Snippet and AttachmentList tests do not use it.
class StoreTest : public mailtest::StoreFixture {};

// Each case starts from an empty messages table and stores its steps in order. It checks whether
// each store inserted, the final row count and the uid of the earliest row. For example, in "sent
// copy receives its UID" the first step stores a row with no uid. The second step has the same
// Message-ID and mailbox, so it returns 0 and the earlier row's uid becomes 42.
TEST_F(StoreTest, DuplicateRules) {
  const int64_t acc = add_account("me@example.test");
  // One call to store. inserted says whether that call should return a new nonzero row id (true)
  // or 0 because it matched a stored row.
  struct Step {
    std::string message_id;
    std::string mailbox;
    std::optional<uint32_t> uid;
    bool inserted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t rows;
    std::optional<int64_t> first_uid;  // uid of the first stored row afterwards
  };
  const std::vector<Case> cases = {
      {"same fetched message twice, with Message-ID",
       {{"a@x", "INBOX", 5u, true}, {"a@x", "INBOX", 5u, false}}, 1, 5},
      {"same fetched message twice, without Message-ID",
       {{"", "INBOX", 5u, true}, {"", "INBOX", 5u, false}}, 1, 5},
      {"sent copy receives its UID", {{"s@x", "Sent", std::nullopt, true}, {"s@x", "Sent", 42u, false}},
       1, 42},
      {"a stored UID is kept", {{"k@x", "INBOX", 7u, true}, {"k@x", "INBOX", 8u, false}}, 1, 7},
      {"copy without mailbox is not matched later",
       {{"e@x", "", std::nullopt, true}, {"e@x", "Sent", 9u, true}}, 2, std::nullopt},
      {"same Message-ID in two folders", {{"f@x", "INBOX", 1u, true}, {"f@x", "Archive", 1u, true}},
       2, 1},
      {"no Message-ID and no UID always inserts",
       {{"", "INBOX", std::nullopt, true}, {"", "INBOX", std::nullopt, true}}, 2, std::nullopt},
  };
  // Only the messages rows are cleared between cases, so the account made above serves every case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    // Each step gets its own date (100, 101, ...). Two steps in a case are therefore never
    // identical in date.
    int64_t date = 100;
    for (const auto& s : c.steps) {
      // An empty mailbox is stored as the "sent" folder, as in the "copy without mailbox" case.
      // Any named mailbox goes to "inbox".
      ParsedMessage m = msg(acc, s.mailbox.empty() ? "sent" : "inbox", date++);
      m.message_id = s.message_id;
      m.mailbox = s.mailbox;
      m.uid = s.uid;
      // A return of 0 means the message matched an existing row and no new row was written.
      EXPECT_EQ(store(m) != 0, s.inserted);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), c.rows);
    // COALESCE turns a NULL uid into -1, so an absent first_uid (value_or(-1)) compares against
    // it. ORDER BY id picks the row inserted first.
    const int64_t uid = count("SELECT COALESCE(uid, -1) FROM messages ORDER BY id LIMIT 1");
    EXPECT_EQ(uid, c.first_uid.value_or(-1));
  }
}

// When a fetched copy matches a stored row, only its UID is taken over. The stored row keeps its
// seen flag, folder, subject and date: here 42 arrives but seen stays true and date stays 100.
TEST_F(StoreTest, FoundCopyKeepsItsOtherColumns) {
  const int64_t acc = add_account("me@example.test");
  ParsedMessage sent = msg(acc, "sent", 100, "Asli");
  sent.message_id = "s@x";
  sent.mailbox = "Sent";
  sent.seen = true;
  const int64_t id = store(sent);
  ASSERT_NE(id, 0);
  ParsedMessage fetched = msg(acc, "other", 200, "Lain");
  fetched.message_id = "s@x";
  fetched.mailbox = "Sent";
  fetched.uid = 42;
  fetched.seen = false;
  EXPECT_EQ(store(fetched), 0);
  // load_message reads the row by the id returned from the first store, so it is the earlier row
  // that is checked.
  auto m = with_db([&](Conn& c) { return load_message(c, id); });
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->uid, std::optional<uint32_t>(42));
  EXPECT_TRUE(m->seen);
  EXPECT_EQ(m->folder, "sent");
  EXPECT_EQ(m->subject, "Asli");
  EXPECT_EQ(m->date, 100);
}

TEST_F(StoreTest, StoredColumnsRoundTrip) {
  const int64_t acc = add_account("me@example.test");
  ParsedMessage p = msg(acc, "inbox", 1234, "Halo");
  p.message_id = "id@x";
  p.references_hdr = "<a@x> <b@x>";
  p.thread_key = "a@x";
  p.cc_addrs = "cc@example.test";
  p.body_text = "  Halo\n\n  dunia  ";
  p.attachments = "[{\"name\":\"a.pdf\",\"size\":3}]";
  // 4000000000 is above the signed 32-bit maximum (2147483647) but fits in uint32_t. Reading it
  // back checks that the full unsigned range survives storage.
  p.uid = 4000000000u;
  p.seen = true;
  const int64_t id = store(p);
  auto m = with_db([&](Conn& c) { return load_message(c, id); });
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->account_id, acc);
  // mailbox was never set on p; the test expects "INBOX" for a message built with the "inbox"
  // folder.
  EXPECT_EQ(m->mailbox, "INBOX");
  EXPECT_EQ(m->uid, std::optional<uint32_t>(4000000000u));
  EXPECT_EQ(m->references_hdr, "<a@x> <b@x>");
  EXPECT_EQ(m->thread_key, "a@x");
  EXPECT_EQ(m->cc_addrs, "cc@example.test");
  EXPECT_EQ(m->body_text, "  Halo\n\n  dunia  ");
  // The attachment list is stored as JSON text and comes back parsed into AttachmentInfo entries.
  EXPECT_EQ(m->attachments, (std::vector<AttachmentInfo>{{"a.pdf", 3}}));
  EXPECT_TRUE(m->seen);
  // The snippet is the body with runs of whitespace collapsed and the ends trimmed: "  Halo\n\n
  // dunia  " becomes "Halo dunia". An ordinary message has an empty inbound_kind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE snippet='Halo dunia' AND "
                  "inbound_kind=''"),
            1);
}

// make_snippet trims the body, collapses each whitespace run (including CR, LF, tab and two
// multi-byte space characters) to one space, and cuts the result at 160 characters, not bytes.
TEST(Snippet, Table) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string letters200(200, 'x');
  std::string accented;
  // 170 two-byte characters make 340 bytes. The expected snippet is 320 bytes, that is 160
  // characters, so the cut never splits a character.
  for (int i = 0; i < 170; ++i) accented += "\xC3\xA9";  // two bytes each
  // In the last case, 159 'y' plus "   zzz" collapses to 159 'y', one space and "zzz". The cut at
  // 160 characters keeps that space, which shows trimming happens before the cut.
  const std::vector<Case> cases = {
      {"", ""},
      {"  \n\t ", ""},
      {"  Halo\r\n\r\n  apa   kabar?\n", "Halo apa kabar?"},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", "a b c"},
      {letters200, std::string(160, 'x')},
      {accented, accented.substr(0, 320)},
      {std::string(159, 'y') + "   zzz", std::string(159, 'y') + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(make_snippet(c.body), c.want) << c.body;
}

TEST(AttachmentList, WriterAndLenientReader) {
  // An empty list is written as "[]". In the second call, quotes inside a name come out escaped.
  EXPECT_EQ(write_attachment_list({}), "[]");
  EXPECT_EQ(write_attachment_list({{"a \"b\".pdf", 12}, {"c", 0}}),
            "[{\"name\":\"a \\\"b\\\".pdf\",\"size\":12},{\"name\":\"c\",\"size\":0}]");

  using L = std::vector<AttachmentInfo>;
  // The entry read_attachment_list puts in place of an item it cannot read, so every item keeps
  // its position.
  const AttachmentInfo bad{"lampiran", 0};
  struct Case {
    const char* text;
    L want;
  };
  // If the whole text is unreadable (empty, null, an object, trailing text or an unclosed array),
  // the result is an empty list. Bare strings give size 0, and [name, size] pairs are read.
  // Unknown keys are ignored. A duplicate key, a missing, negative or fractional size, a
  // non-string name, or a size above 18446744073709551615 turns only that item into bad.
  const std::vector<Case> cases = {
      {"[]", {}},
      {"", {}},
      {"null", {}},
      {"{}", {}},
      {"[] x", {}},
      {"[{\"name\":\"a\",\"size\":1}", {}},
      {"[\"a.pdf\",\"b.txt\"]", {{"a.pdf", 0}, {"b.txt", 0}}},
      {"[{\"name\":\"x\"}]", {bad}},
      {"[{\"size\":1,\"name\":\"x\",\"extra\":[1]}]", {{"x", 1}}},
      {"[[\"y\",7]]", {{"y", 7}}},
      {"[[\"y\",7,1]]", {bad}},
      {"[{\"name\":\"x\",\"size\":-1}]", {bad}},
      {"[{\"name\":\"x\",\"size\":1.5}]", {bad}},
      {"[{\"name\":5,\"size\":1}]", {bad}},
      {"[{\"name\":\"x\",\"name\":\"y\",\"size\":1}]", {bad}},
      {"[{\"name\":\"x\",\"size\":18446744073709551615}]", {{"x", 18446744073709551615ull}}},
      {"[{\"name\":\"x\",\"size\":18446744073709551616}]", {bad}},
      {"[1,null,true,{\"name\":\"ok\",\"size\":2}]", {bad, bad, bad, {"ok", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_attachment_list(c.text), c.want) << c.text;
}

TEST_F(StoreTest, FullTextIndexFollowsInsertsAndDeletes) {
  const int64_t acc = add_account("me@example.test");
  std::vector<int64_t> ids;
  for (int i = 0; i < 30; ++i) {
    // Every subject contains "Penawaran", so every stored row should match 'penawaran' in the
    // index.
    ParsedMessage m = msg(acc, i % 2 ? "inbox" : "sent", 1000 + i, "Penawaran " + std::to_string(i));
    m.body_text = i == 7 ? "kata unik zebra" : "isi biasa";
    ids.push_back(store(m));
  }
  // The integrity-check command with rank 1 asks FTS5 to compare its index against the messages
  // rows. An error here means the index and the table have drifted apart.
  auto integrity = [&] {
    with_db([&](Conn& c) {
      auto r = c.execute("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)");
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
      return 0;
    });
  };
  integrity();
  const char* find = "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'zebra'";
  EXPECT_EQ(count(find), 1);
  exec("DELETE FROM messages WHERE id=?1", {ids[7]});
  // Removes every row whose id is a multiple of 3. Some of these may already be gone after the
  // delete above.
  exec("DELETE FROM messages WHERE id % 3 = 0");
  integrity();
  EXPECT_EQ(count(find), 0);
  // The match count equals the table count only if the deletes removed their index entries too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'penawaran'"),
            count("SELECT COUNT(*) FROM messages"));
  // Flag and UID changes do not touch the indexed columns.
  exec("UPDATE messages SET seen=1, uid=5, inbound_kind='auto' WHERE id=?1", {ids[1]});
  integrity();
}

}  // namespace

namespace {

// The server's read flags onto the stored rows: only rows whose flag differs
// are written; UIDs not stored, other mailboxes and other accounts stay.
TEST_F(StoreTest, SeenFlagsWriteOnlyWhatChanged) {
  // Two accounts with the same six UIDs, so the test can show that flags for one account never
  // reach the other.
  const int64_t a = add_account("me@a.test");
  const int64_t b = add_account("me@b.test");
  for (int64_t acc : {a, b})
    for (uint32_t uid = 1; uid <= 6; ++uid) {
      tv::ParsedMessage m = msg(acc, "inbox", 100 + uid);
      m.uid = uid;
      // The Message-ID differs for each account and UID, so no store is matched as a duplicate.
      m.message_id = "<" + std::to_string(acc) + "-" + std::to_string(uid) + "@x>";
      m.seen = uid % 2 == 0;  // 2, 4, 6 read
      ASSERT_NE(store(m), 0);
    }
  // Against the stored flags (even UIDs read), only UID 3 (unread to read) and UID 4 (read to
  // unread) differ. UID 99 has no row.
  const std::vector<std::pair<uint32_t, bool>> flags = {
      {1, false}, {2, true}, {3, true}, {4, false}, {5, false}, {6, true}, {99, true}};
  int64_t written = 0;
  with_db([&](tv::Conn& c) {
    // The difference in total changes counts only the rows written by the first call.
    const int64_t before = sqlite3_total_changes64(c.raw());
    EXPECT_TRUE(tv::update_seen_flags(c, a, "INBOX", flags).has_value());
    written = sqlite3_total_changes64(c.raw()) - before;
    // Neither call runs before written is taken. A mailbox with no rows and an empty list are
    // expected to succeed and leave every flag as it was.
    EXPECT_TRUE(tv::update_seen_flags(c, a, "Other", flags).has_value());
    EXPECT_TRUE(tv::update_seen_flags(c, a, "INBOX", {}).has_value());
    return 0;
  });
  EXPECT_EQ(written, 2);  // UID 3 read, UID 4 unread
  auto seen_of = [&](int64_t acc) {
    return with_db([&](tv::Conn& c) {
      std::string out;
      // Rows come ordered by uid, so the character at position i of the string is the flag of UID
      // i+1.
      auto st = c.prepare("SELECT seen FROM messages WHERE account_id=?1 ORDER BY uid");
      EXPECT_TRUE(st.has_value());
      st->bind(1, acc);
      while (st->step().value_or(false)) out += std::to_string(RowReader(*st).loose_i64());
      return out;
    });
  };
  // Account a becomes 0,1,1,0,0,1. Account b keeps its original even-UIDs-read pattern.
  EXPECT_EQ(seen_of(a), "011001");
  EXPECT_EQ(seen_of(b), "010101");
}

}  // namespace
