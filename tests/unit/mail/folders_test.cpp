// Folder kinds, display names and the stored folder list.
#include <gtest/gtest.h>

#include <string>

#include "core/schema.h"
#include "mail/folders.h"
#include "support/test_support.h"

using namespace tv;
using tv::imap::ListEntry;

namespace {

TEST(MailboxNames, ModifiedUtf7DecodingTable) {
  struct Case {
    const char* raw;
    const char* shown;
  };
  // An input the decoder rejects comes back unchanged, as the raw name. Only the well-formed runs
  // between '&' and '-' are decoded.
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"Entw&APw-rfe", "Entw\xC3\xBC" "rfe"},
      {"&-", "&"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"&A-", "&A-"},                     // one base64 digit is not a byte
      {"Tom&Jerry", "Tom&Jerry"},         // no '-' after the '&'
      {"&ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"&A,8-", "\xCF\xBF"},              // ',' stands for '/'
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},   // surrogate pair
      {"&2D0-x", "\xEF\xBF\xBDx"},        // half a pair
      {"&AP8=-", "&AP8=-"},               // '=' is not allowed
      {"&AP8A-", "&AP8A-"},               // odd number of bytes
      {"&A!8-", "&A!8-"},                 // not base64
      {"&AP9-", "&AP9-"},                 // stray bits after the last byte
      {"a&APw-b&APw-", "a\xC3\xBC" "b\xC3\xBC"},
      {"&APw-&-&ZeVnLIqe-", "\xC3\xBC&\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
  };
  // The raw name is streamed with each failure so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(decode_mailbox_name(c.raw), c.shown) << c.raw;
}

// Builds a ListEntry from the attributes, the optional delimiter and the name, in the struct's
// field order.
ListEntry entry(std::vector<std::string> attrs, std::optional<std::string> delim, std::string name) {
  return ListEntry{std::move(attrs), std::move(delim), std::move(name)};
}

// One row of the plan table: a LIST answer and the PlannedMailbox values expected from it, in
// order.
struct PlanCase {
  const char* name;
  std::vector<ListEntry> list;
  std::vector<PlannedMailbox> want;
};

}  // namespace

namespace tv {
// Defined in namespace tv so that googletest finds it by argument-dependent lookup. Without it, a
// mismatch of PlannedMailbox values would print as raw bytes.
void PrintTo(const PlannedMailbox& m, std::ostream* os) { *os << "{" << m.name << ", " << m.kind << ", " << m.display << "}"; }
}  // namespace tv

namespace {

TEST(MailboxList, KindsAndDisplayNamesTable) {
  // The expected lists put entries with a special-use attribute ahead of the others, each group in
  // input order. They also drop \Noselect and \NonExistent entries and give each kind to one
  // folder at most. Display names lose an INBOX prefix and join levels with " / ".
  const std::vector<PlanCase> cases = {
      {"dot delimiter, names only",
       {entry({}, ".", "INBOX"), entry({}, ".", "INBOX.Sent"), entry({}, ".", "INBOX.Trash")},
       {{"INBOX", "inbox", "INBOX"}, {"INBOX.Sent", "sent", "Sent"}, {"INBOX.Trash", "trash", "Trash"}}},
      {"special-use first, one folder per kind",
       {entry({}, "/", "Sent Items"), entry({"\\HasNoChildren", "\\Sent"}, "/", "Sent")},
       {{"Sent", "sent", "Sent"}, {"Sent Items", "other", "Sent Items"}}},
      {"gmail layout",
       {entry({"\\HasNoChildren"}, "/", "INBOX"), entry({"\\HasChildren", "\\Noselect"}, "/", "[Gmail]"),
        entry({"\\All", "\\HasNoChildren"}, "/", "[Gmail]/All Mail"),
        entry({"\\HasNoChildren", "\\Junk"}, "/", "[Gmail]/Spam"),
        entry({"\\Trash"}, "/", "[Google Mail]/Bin")},
       {{"[Gmail]/All Mail", "all", "All Mail"},
        {"[Gmail]/Spam", "spam", "Spam"},
        {"[Google Mail]/Bin", "trash", "Bin"},
        {"INBOX", "inbox", "INBOX"}}},
      {"the inbox in another letter case is stored as INBOX",
       {entry({}, "/", "Inbox"), entry({}, "/", "Inbox/Sub")},
       {{"INBOX", "inbox", "Inbox"}, {"Inbox/Sub", "other", "Inbox / Sub"}}},
      {"attributes in any case and attribute words",
       {entry({"\\NOSELECT"}, "/", "A"), entry({"\\NonExistent"}, "/", "B"), entry({"\\drafts"}, "/", "C"),
        entry({"\\ArchiveFolder"}, "/", "D"), entry({"\\Trash"}, "/", "E"), entry({"\\Trash"}, "/", "F")},
       {{"C", "drafts", "C"}, {"D", "archive", "D"}, {"E", "trash", "E"}, {"F", "other", "F"}}},
      {"name table, leaf after the delimiter, lower-cased",
       {entry({}, "/", "Deleted Items"), entry({}, "/", "Mail/ARSIP"), entry({}, "/", "Junk E-mail"),
        entry({}, std::nullopt, "Terkirim"), entry({}, "/", "Folders/Draf"), entry({}, "/", "Spam/Old")},
       {{"Deleted Items", "trash", "Deleted Items"},
        {"Mail/ARSIP", "archive", "Mail / ARSIP"},
        {"Junk E-mail", "spam", "Junk E-mail"},
        {"Terkirim", "sent", "Terkirim"},
        {"Folders/Draf", "drafts", "Folders / Draf"},
        {"Spam/Old", "other", "Spam / Old"}}},  // spam was given already
      {"KELVIN SIGN lower-cases to k", {entry({}, "/", "BUL\xE2\x84\xAA MAIL")},
       {{"BUL\xE2\x84\xAA MAIL", "spam", "BUL\xE2\x84\xAA MAIL"}}},
      {"decoded display with the INBOX prefix removed",
       {entry({"\\Drafts"}, ".", "INBOX.Entw&APw-rfe"), entry({}, ".", "INBOX.a&-b")},
       {{"INBOX.Entw&APw-rfe", "drafts", "Entw\xC3\xBCrfe"}, {"INBOX.a&-b", "other", "a&b"}}},
      {"only unselectable entries", {entry({"\\Noselect"}, "/", "x")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_mailbox_list(c.list), c.want);
  }
}

class StoredMailboxes : public ::testing::Test {
 protected:
  // Each test gets its own database file in a temporary directory, prepared by prepare_database.
  // Accounts 1 and 2 are inserted so that the mailbox and message rows can refer to them.
  void SetUp() override {
    auto c = Conn::open((dir_.path() / "t.db").string(), 5000);
    ASSERT_TRUE(c) << c.error();
    conn_ = std::move(*c);
    ASSERT_TRUE(prepare_database(*conn_));
    ASSERT_TRUE(conn_->execute(
        "INSERT INTO accounts(id, name, email, imap_host, imap_port, imap_security, smtp_host, smtp_port, "
        "smtp_security, username, created_at) VALUES (1, 'A', 'a@x', 'h', 993, 'ssl', 'h', 465, 'ssl', 'a', 0), "
        "(2, 'B', 'b@x', 'h', 993, 'ssl', 'h', 465, 'ssl', 'b', 0)"));
  }
  // Inserts one message row with the given account, mailbox name and uid. The folder is 'other',
  // the thread_key 't' and the date 0.
  void add_message(int64_t account, const std::string& mailbox, int64_t uid) {
    ASSERT_TRUE(conn_->execute(
        "INSERT INTO messages(account_id, folder, mailbox, uid, thread_key, date) VALUES (?1, 'other', ?2, ?3, 't', 0)",
        {account, mailbox, uid}));
  }
  // Returns the first column of the first row as an integer. A failed prepare or an empty result
  // is reported as a test failure.
  int64_t count(const std::string& sql, std::vector<SqlValue> params = {}) {
    auto st = conn_->prepare(sql);
    EXPECT_TRUE(st);
    st->bind_all(params);
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return RowReader(*st).loose_i64();
  }
  // Joins each mailbox row's columns with '|' and orders them by name, so the result can be
  // compared as plain strings.
  std::vector<std::string> rows(int64_t account) {
    std::vector<std::string> out;
    auto st = conn_->prepare(
        "SELECT name || '|' || kind || '|' || display || '|' || uid_validity || '|' || last_uid FROM mailboxes "
        "WHERE account_id=?1 ORDER BY name");
    st->bind(1, account);
    while (*st->step()) out.push_back(RowReader(*st).loose_text());
    return out;
  }

  test::TempDir dir_;
  std::unique_ptr<Conn> conn_;
};

// This test checks two things about store_mailbox_list: an upsert keeps a folder's sync state, and
// a list drops the folders that have vanished.
TEST_F(StoredMailboxes, UpsertKeepsSyncStateAndListRemovesVanishedFolders) {
  ASSERT_TRUE(store_mailbox_list(*conn_, 1,
                                 {{"INBOX", "inbox", "INBOX"}, {"Old", "other", "Old"}, {"Sent", "other", "Sent"}}));
  // Sync state is planted on Sent so the later upsert can be checked to keep it.
  ASSERT_TRUE(conn_->execute("UPDATE mailboxes SET uid_validity=7, last_uid=99 WHERE name='Sent'"));
  add_message(1, "Old", 1);
  add_message(1, "Old", 2);
  add_message(1, "INBOX", 1);
  add_message(2, "Old", 1);  // another account's folder of the same name stays
  ASSERT_TRUE(store_mailbox_list(*conn_, 2, {{"Old", "other", "Old"}}));

  // "Old" is gone from the server, "Sent" gained its special use.
  ASSERT_TRUE(store_mailbox_list(*conn_, 1, {{"INBOX", "inbox", "INBOX"}, {"Sent", "sent", "Gesendet"}}));
  // Sent keeps uid_validity 7 and last_uid 99 while its kind and display are replaced. INBOX keeps
  // the 0|0 it started with, and Old is gone.
  EXPECT_EQ(rows(1), (std::vector<std::string>{"INBOX|inbox|INBOX|0|0", "Sent|sent|Gesendet|7|99"}));
  // The messages of a removed folder are deleted as well. Rows of another account with the same
  // mailbox name stay, as the checks below show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id=1 AND mailbox='Old'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id=1 AND mailbox='INBOX'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE account_id=2"), 1);
  EXPECT_EQ(rows(2), (std::vector<std::string>{"Old|other|Old|0|0"}));

  // A list with nothing selectable removes nothing.
  ASSERT_TRUE(store_mailbox_list(*conn_, 1, {}));
  // The earlier two folders of account 1 are still there after the empty list.
  EXPECT_EQ(rows(1).size(), 2u);
}

// This test checks that find_mailbox_by_kind picks the first matching name in text order.
TEST_F(StoredMailboxes, FindByKindTakesTheFirstNameInTextOrder) {
  ASSERT_TRUE(upsert_mailbox(*conn_, 1, "b-inbox", "inbox", "b"));
  ASSERT_TRUE(upsert_mailbox(*conn_, 1, "B-inbox", "inbox", "B"));
  ASSERT_TRUE(upsert_mailbox(*conn_, 1, "Drafts", "drafts", "Drafts"));
  auto inbox = find_mailbox_by_kind(*conn_, 1, "inbox");
  ASSERT_TRUE(inbox);
  // "B-inbox" comes before "b-inbox" because 'B' sorts before 'b' in byte order. The order of
  // insertion does not decide it.
  EXPECT_EQ(*inbox, std::optional<std::string>("B-inbox"));
  auto none = find_mailbox_by_kind(*conn_, 1, "trash");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Kinds are looked up per account, so account 1's Drafts is not found for account 2.
  auto other_account = find_mailbox_by_kind(*conn_, 2, "drafts");
  ASSERT_TRUE(other_account);
  EXPECT_FALSE(other_account->has_value());
}

TEST_F(StoredMailboxes, DatabaseFailureIsReturned) {
  // Dropping the table makes the next statement fail inside store_mailbox_list.
  ASSERT_TRUE(conn_->execute("DROP TABLE mailboxes"));
  auto st = store_mailbox_list(*conn_, 1, {{"INBOX", "inbox", "INBOX"}});
  ASSERT_FALSE(st);
  // The error text names the failing table instead of a generic message.
  EXPECT_NE(st.error().find("mailboxes"), std::string::npos) << st.error();
  // The lookup also returns an error rather than an empty result.
  EXPECT_FALSE(find_mailbox_by_kind(*conn_, 1, "sent"));
}

}  // namespace
