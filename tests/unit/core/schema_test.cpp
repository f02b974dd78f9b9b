/*
 * Checks how the database reaches the current schema: a new file gets every table, column, index
 * and seeded template, a version 1 file keeps its rows, folders and full-text index, and a failed
 * migration changes nothing. The helpers open a connection or read one value and throw instead of
 * asserting, so they can sit inside expressions. prepare_app_database is the full start path with
 * seeds, while prepare_database builds the schema without the seed marker. The fail_ and
 * run_migration_for_testing hooks let a test break a migration or add one.
 */
#include <gtest/gtest.h>

#include "app/setup.h"
#include "core/schema.h"
#include "core/settings.h"
#include "outreach/sequence_settings.h"
#include "support/test_support.h"

using namespace tv;

namespace {

// Throws on failure so the test stops there; the result owns the connection, so the pointer is
// moved out of it.
std::unique_ptr<Conn> open_conn(const std::filesystem::path& p) {
  auto c = Conn::open(p.string(), 5000);
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

// Steps once and reads the first column of the first row as an integer; a step error or an empty
// result throws with the SQL in the message, so a query that matches nothing is a failure, not
// zero.
int64_t scalar(Conn& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error());
  auto row = st->step();
  if (!row || !*row) throw std::runtime_error("no row: " + sql);
  return RowReader(*st).loose_i64();
}

// Same as scalar but reads text; an aggregate such as group_concat without GROUP BY always yields
// one row, so those queries never reach the no-row throw.
std::string text(Conn& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error());
  auto row = st->step();
  if (!row || !*row) throw std::runtime_error("no row: " + sql);
  return RowReader(*st).loose_text();
}

// Table and column are pasted into the SQL between single quotes, so both must be plain names
// without quotes.
bool has_column(Conn& c, const std::string& table, const std::string& col) {
  return scalar(c, "SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name='" + col +
                       "'") == 1;
}

// A database as version 1 of the program left it: the base script's layout
// with a few rows.
void make_version1(Conn& c) {
  ASSERT_TRUE(run_base_script(c));
  // The rows are chosen so each migration rule shows: message 10 is in inbox, 11 in sent where
  // sync_state names the server mailbox, 12 in archive with no mailbox known, and one user
  // template exists.
  ASSERT_TRUE(c.exec_batch(R"SQL(
    PRAGMA user_version = 1;
    INSERT INTO accounts(id, name, email, imap_host, imap_port, imap_security, smtp_host, smtp_port,
      smtp_security, username, signature, created_at)
      VALUES (1, 'A', 'a@x', 'imap.x', 993, 'ssl', 'smtp.x', 465, 'ssl', 'a@x', '', 100);
    INSERT INTO sync_state(account_id, folder, mailbox, uid_validity, last_uid)
      VALUES (1, 'sent', 'Sent Items', 7, 12);
    INSERT INTO messages(id, account_id, folder, uid, message_id, thread_key, subject, date, body_text)
      VALUES (10, 1, 'inbox', 5, '<m1@x>', '<m1@x>', 'Penawaran kerjasama', 1000, 'artikel tamu tentang kopi');
    INSERT INTO messages(id, account_id, folder, uid, message_id, thread_key, subject, date, body_text)
      VALUES (11, 1, 'sent', 12, '<m2@x>', '<m1@x>', 'Re: Penawaran', 1001, 'balasan saya');
    INSERT INTO messages(id, account_id, folder, uid, message_id, thread_key, subject, date, body_text)
      VALUES (12, 1, 'archive', 3, '<m3@x>', '<m3@x>', 'Arsip', 1002, 'lama sekali');
    INSERT INTO outreach(thread_key, account_id, contact_email, status, created_at, updated_at)
      VALUES ('<m1@x>', 1, 'p@q', 'terkirim', 1, 1);
    INSERT INTO templates(name, subject, body) VALUES ('Milik saya', '', 'x');
  )SQL"));
}

}  // namespace

// A new file must come out at kSchemaVersion, in WAL mode with foreign keys on, with the columns
// and indexes below and four seeded templates.
TEST(Schema, FreshDatabaseReachesTheCurrentVersionWithSeeds) {
  test::TempDir d;
  auto c = open_conn(d.path() / "tarvelo.db");
  ASSERT_TRUE(prepare_app_database(*c));
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(text(*c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*c, "PRAGMA foreign_keys"), 1);
  for (auto [t, col] : std::vector<std::pair<const char*, const char*>>{
           {"messages", "mailbox"}, {"messages", "inbound_kind"}, {"accounts", "signature_html"},
           {"outreach", "auto_followup"}, {"outreach", "bounced_at"}, {"outreach", "price"},
           {"followups", "force_now"}, {"mailboxes", "last_uid"}, {"send_journal", "raw"}, {"send_journal", "stage"},
           {"sent_copy_queue", "message_id"}, {"seen_changes", "revision"}})
    EXPECT_TRUE(has_column(*c, t, col)) << t << "." << col;
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                       "('idx_msg_list','idx_msg_thread','idx_msg_mid','idx_msg_mailbox','idx_fu_due','idx_fu_thread')"),
            6);
  // Ordering by id pins the seed order: ids 3 and 4 are the two automatic follow-ups that the
  // sequence settings point at.
  EXPECT_EQ(text(*c, "SELECT group_concat(name, '|') FROM (SELECT name FROM templates ORDER BY id)"),
            "Outreach guest post|Follow-up singkat|Follow-up 1 (otomatis)|Follow-up 2 (otomatis)");
  EXPECT_EQ(text(*c, "SELECT body FROM templates WHERE id=4"),
            "Halo {nama},\n\nIni email terakhir saya soal ini, supaya tidak mengganggu. Kalau "
            "waktunya belum pas, cukup balas \"nanti\" dan saya akan menghubungi lagi di lain "
            "waktu.\n\nTerima kasih,");
  // The settings are compared whole with a default Settings that only sets fu1 and fu2 to 3 and 4,
  // so a change to any other default also fails here.
  Settings s = read_sequence_settings(*c);
  Settings expect;
  expect.fu1_template = 3;
  expect.fu2_template = 4;
  EXPECT_EQ(s, expect);
  EXPECT_EQ(text(*c, "SELECT value FROM settings WHERE key='sequence_seeded'"), "1");
}

TEST(Schema, SeedsRunOnceAndKeepExistingTemplates) {
  test::TempDir d;
  auto c = open_conn(d.path() / "tarvelo.db");
  ASSERT_TRUE(prepare_app_database(*c));
  // The second run must add nothing, because the sequence_seeded marker is already set.
  ASSERT_TRUE(prepare_app_database(*c));
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM templates"), 4);

  // A database with templates of its own but without the marker gets only the
  // two automatic templates, and keeps stored sequence values.
  test::TempDir d2;
  auto c2 = open_conn(d2.path() / "tarvelo.db");
  ASSERT_TRUE(prepare_database(*c2));
  ASSERT_TRUE(c2->exec_batch("DELETE FROM templates; INSERT INTO templates(name) VALUES ('Sendiri');"));
  // A stored value the seeding has to keep: daily_cap stays 25 while fu1_template gets filled.
  ASSERT_TRUE(write_setting(*c2, "sequence", R"({"daily_cap":25})"));
  ASSERT_TRUE(prepare_app_database(*c2));
  EXPECT_EQ(text(*c2, "SELECT group_concat(name, '|') FROM (SELECT name FROM templates ORDER BY id)"),
            "Sendiri|Follow-up 1 (otomatis)|Follow-up 2 (otomatis)");
  Settings s = read_sequence_settings(*c2);
  EXPECT_EQ(s.daily_cap, 25);
  EXPECT_TRUE(s.fu1_template.has_value());
}

TEST(Schema, Version1FileIsMigratedKeepingIdsFoldersAndSearch) {
  test::TempDir d;
  auto c = open_conn(d.path() / "tarvelo.db");
  make_version1(*c);
  ASSERT_TRUE(prepare_app_database(*c));
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), kSchemaVersion);
  // Inbox becomes INBOX, sent takes the name sync_state held, and archive, with no known mailbox,
  // gets an empty name; the sent mailbox row inherits uid_validity 7 and last_uid 12.
  EXPECT_EQ(text(*c, "SELECT mailbox FROM messages WHERE id=10"), "INBOX");
  EXPECT_EQ(text(*c, "SELECT mailbox FROM messages WHERE id=11"), "Sent Items");
  EXPECT_EQ(text(*c, "SELECT mailbox FROM messages WHERE id=12"), "");
  EXPECT_EQ(text(*c, "SELECT name || '|' || kind || '|' || display || '|' || uid_validity || '|' || last_uid "
                     "FROM mailboxes WHERE account_id=1"),
            "Sent Items|sent|Sent Items|7|12");
  // The full-text index keeps its rows across the rebuild.
  EXPECT_EQ(scalar(*c, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'kopi'"), 10);
  // ... and gains its prefix indexes, which answer as the whole words did.
  EXPECT_NE(text(*c, "SELECT sql FROM sqlite_master WHERE name='messages_fts'").find("prefix='1 2 3'"),
            std::string::npos);
  // With prefix indexes of 1 to 3 characters, "k"* matches kopi and kerjasama and "ar"* matches
  // artikel, all in message 10; message 12 has Arsip but no word starting with k.
  EXPECT_EQ(text(*c, "SELECT group_concat(rowid, ',') FROM messages_fts WHERE messages_fts MATCH "
                     "'\"k\"* AND \"ar\"*'"),
            "10");
  // Penawaran starts the subjects of messages 10 and 11.
  EXPECT_EQ(text(*c, "SELECT group_concat(rowid, ',') FROM messages_fts WHERE messages_fts MATCH "
                     "'\"pen\"*'"),
            "10,11");
  // With rank 1, the FTS5 integrity-check command also compares the index with its content table
  // and fails on any mismatch.
  EXPECT_TRUE(c->exec_batch("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1);"));
  // The triggers work on the new table: deleting a message removes it from the index.
  ASSERT_TRUE(c->exec_batch("DELETE FROM messages WHERE id=10;"));
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'kopi'"), 0);
  EXPECT_TRUE(c->exec_batch("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1);"));
  // Templates existed: only the automatic ones were added.
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM templates"), 3);
}

TEST(Schema, FailingMigrationKeepsTheVersionAndFailsTheStart) {
  test::TempDir d;
  {
    // The block closes this connection before open_app_state opens the file. The file is migrated
    // fully, then later additions are dropped by hand and user_version is set to 2, so the
    // migrations from 3 on must run again.
    auto c = open_conn(d.path() / "tarvelo.db");
    make_version1(*c);
    ASSERT_TRUE(run_migrations(*c) ? true : false) << "fixture";
    ASSERT_TRUE(c->exec_batch("PRAGMA user_version = 2; DROP VIEW outreach_threads;"
                              "DROP VIEW reply_messages; ALTER TABLE outreach DROP COLUMN price;"
                              "ALTER TABLE outreach DROP COLUMN auto_followup;"
                              "ALTER TABLE outreach DROP COLUMN bounced_at;"
                              "ALTER TABLE messages DROP COLUMN inbound_kind; DROP TABLE followups;"
                              "DROP TABLE send_journal;"));
  }
  // The hook is cleared right after the call and before any assertion, because an ASSERT returning
  // early would leave it armed for later tests.
  fail_migration_for_testing(3);
  auto st = open_app_state(d.path());
  fail_migration_for_testing(0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("no_such_table_for_testing"), std::string::npos) << st.error();
  auto c = open_conn(d.path() / "tarvelo.db");
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 2);
  EXPECT_FALSE(has_column(*c, "outreach", "auto_followup")) << "the failed migration left no change";
  // The next start completes it.
  ASSERT_TRUE(prepare_app_database(*c));
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), kSchemaVersion);
}

// A later migration that rebuilds `messages` the way SQLite asks for it
// (new table, copy, drop the old one, rename the new one) runs into the
// thread views at the rename unless it is marked as a rebuild; marked, the
// views are made again and read the rebuilt table as before.
TEST(Schema, ATableRebuildKeepsTheThreadViewsWhenMarkedAsOne) {
  // One past the current version, so the rebuild runs after every real migration.
  const int next = kSchemaVersion + 1;
  const std::string rebuild = fmt::format(R"SQL(
BEGIN;
CREATE TABLE messages_new AS SELECT * FROM messages;
DROP TABLE messages;
ALTER TABLE messages_new RENAME TO messages;
PRAGMA user_version = {};
COMMIT;
)SQL", next);
  // The answer must match before and after the rebuild, which shows the views still read messages
  // the same way.
  const std::string kFacts =
      "SELECT thread_key || '|' || first_subject || '|' || IFNULL(last_sent, '-') || '|' || "
      "IFNULL(last_reply, '-') || '|' || (SELECT COUNT(*) FROM reply_messages) FROM outreach_threads";
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked as a rebuild" : "not marked");
    test::TempDir d;
    auto c = open_conn(d.path() / "tarvelo.db");
    make_version1(*c);
    ASSERT_TRUE(run_migrations(*c) ? true : false) << "fixture";
    const std::string before = text(*c, kFacts);
    // Message 11, sent at 1001, is the last sent; message 10, received at 1000, is the last reply.
    ASSERT_EQ(before, "<m1@x>|Penawaran kerjasama|1001|1000|2") << "fixture";

    auto r = run_migration_for_testing(*c, next, rebuild.c_str(), marked);
    if (marked) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(scalar(*c, "PRAGMA user_version"), next);
    } else {
      ASSERT_FALSE(r);
      // Unmarked, the rename fails on a view that reads messages, and the transaction leaves the
      // version where it was.
      EXPECT_NE(r.error().find("error in view reply_messages"), std::string::npos) << r.error();
      EXPECT_EQ(scalar(*c, "PRAGMA user_version"), kSchemaVersion) << "the failed rebuild left no change";
    }
    EXPECT_EQ(text(*c, kFacts), before);
  }
}

TEST(Schema, NewerVersionIsOpenedWithoutMigrations) {
  test::TempDir d;
  auto c = open_conn(d.path() / "tarvelo.db");
  ASSERT_TRUE(prepare_database(*c));
  const int64_t newer = kSchemaVersion + 1;
  ASSERT_TRUE(c->exec_batch(fmt::format("PRAGMA user_version = {};", newer)));
  // Migration 4 is set to fail. The call still succeeds and the version stays newer, so no
  // migration runs on a file from a later build.
  fail_migration_for_testing(4);
  auto r = run_migrations(*c);
  fail_migration_for_testing(0);
  EXPECT_TRUE(r);
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), newer);
}

TEST(Schema, DeletingAnAccountCascades) {
  test::TempDir d;
  auto c = open_conn(d.path() / "tarvelo.db");
  // Deleting the account must empty every dependent table through the foreign keys, and the delete
  // trigger must clear the full-text rows.
  ASSERT_TRUE(prepare_app_database(*c));
  ASSERT_TRUE(c->exec_batch(R"SQL(
    INSERT INTO accounts(id, name, email, imap_host, imap_port, imap_security, smtp_host, smtp_port,
      smtp_security, username, created_at) VALUES (1,'A','a@x','h',993,'ssl','h',465,'ssl','u',1);
    INSERT INTO messages(account_id, folder, mailbox, uid, thread_key, date, body_text) VALUES (1,'inbox','INBOX',1,'t',1,'kata');
    INSERT INTO mailboxes(account_id, name, kind, display) VALUES (1,'INBOX','inbox','Inbox');
    INSERT INTO outreach(thread_key, account_id, created_at, updated_at) VALUES ('t',1,1,1);
    INSERT INTO followups(thread_key, account_id, step, due_at, created_at, updated_at) VALUES ('t',1,1,5,1,1);
    INSERT INTO drafts(account_id, payload, created_at, updated_at) VALUES (1,'{}',1,1);
    INSERT INTO send_journal(account_id, run, message_id, request, raw, created_at) VALUES (1,'r','m','{}','x',1);
    INSERT INTO sent_copy_queue(account_id, message_id, raw, created_at) VALUES (1,'m','x',1);
    DELETE FROM accounts WHERE id=1;
  )SQL"));
  for (auto t : {"messages", "mailboxes", "outreach", "followups", "drafts", "send_journal", "sent_copy_queue"})
    EXPECT_EQ(scalar(*c, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'kata'"), 0);
}

TEST(Schema, UnopenableDatabaseFailsTheStart) {
  test::TempDir d;
  // A directory with the database's name makes the open fail; any non-empty error text is
  // accepted.
  std::filesystem::create_directories(d.path() / "tarvelo.db");
  auto st = open_app_state(d.path());
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
}
