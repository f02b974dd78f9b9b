#include "core/schema.h"

namespace tv {

namespace {

// The version-1 layout; migration 2 rebuilds `messages` and adds the rest.
const char* kBaseScript = R"SQL(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  imap_host TEXT NOT NULL,
  imap_port INTEGER NOT NULL,
  imap_security TEXT NOT NULL,
  smtp_host TEXT NOT NULL,
  smtp_port INTEGER NOT NULL,
  smtp_security TEXT NOT NULL,
  username TEXT NOT NULL,
  signature TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder TEXT NOT NULL,
  uid INTEGER,
  message_id TEXT NOT NULL DEFAULT '',
  references_hdr TEXT NOT NULL DEFAULT '',
  thread_key TEXT NOT NULL,
  from_name TEXT NOT NULL DEFAULT '',
  from_addr TEXT NOT NULL DEFAULT '',
  to_addrs TEXT NOT NULL DEFAULT '',
  cc_addrs TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  date INTEGER NOT NULL,
  snippet TEXT NOT NULL DEFAULT '',
  body_text TEXT NOT NULL DEFAULT '',
  body_html TEXT NOT NULL DEFAULT '',
  attachments TEXT NOT NULL DEFAULT '[]',
  seen INTEGER NOT NULL DEFAULT 0,
  UNIQUE(account_id, folder, uid)
);
CREATE INDEX IF NOT EXISTS idx_msg_list ON messages(folder, date DESC);
CREATE INDEX IF NOT EXISTS idx_msg_thread ON messages(thread_key);
CREATE INDEX IF NOT EXISTS idx_msg_mid ON messages(account_id, message_id);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  subject, from_name, from_addr, to_addrs, body_text,
  content='messages', content_rowid='id', tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, from_name, from_addr, to_addrs, body_text)
  VALUES (new.id, new.subject, new.from_name, new.from_addr, new.to_addrs, new.body_text);
END;
CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_addr, to_addrs, body_text)
  VALUES ('delete', old.id, old.subject, old.from_name, old.from_addr, old.to_addrs, old.body_text);
END;
CREATE TABLE IF NOT EXISTS sync_state (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder TEXT NOT NULL,
  mailbox TEXT NOT NULL,
  uid_validity INTEGER NOT NULL DEFAULT 0,
  last_uid INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, folder)
);
CREATE TABLE IF NOT EXISTS outreach (
  thread_key TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  contact_email TEXT NOT NULL DEFAULT '',
  contact_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'baru',
  campaign TEXT NOT NULL DEFAULT '',
  followup_days INTEGER NOT NULL DEFAULT 4,
  notes TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS domain_info (
  domain TEXT PRIMARY KEY,
  fetched_at INTEGER NOT NULL,
  score INTEGER NOT NULL DEFAULT 0,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS drafts (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  payload TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  to_addrs TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'draft',
  scheduled_at INTEGER,
  last_error TEXT NOT NULL DEFAULT '',
  server_message_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS templates (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT ''
);
)SQL";

const char* kMigration2 = R"SQL(
BEGIN;
CREATE TABLE messages_v2 (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder TEXT NOT NULL,
  mailbox TEXT NOT NULL DEFAULT '',
  uid INTEGER,
  message_id TEXT NOT NULL DEFAULT '',
  references_hdr TEXT NOT NULL DEFAULT '',
  thread_key TEXT NOT NULL,
  from_name TEXT NOT NULL DEFAULT '',
  from_addr TEXT NOT NULL DEFAULT '',
  to_addrs TEXT NOT NULL DEFAULT '',
  cc_addrs TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  date INTEGER NOT NULL,
  snippet TEXT NOT NULL DEFAULT '',
  body_text TEXT NOT NULL DEFAULT '',
  body_html TEXT NOT NULL DEFAULT '',
  attachments TEXT NOT NULL DEFAULT '[]',
  seen INTEGER NOT NULL DEFAULT 0,
  UNIQUE(account_id, mailbox, uid)
);
INSERT INTO messages_v2(id, account_id, folder, mailbox, uid, message_id, references_hdr, thread_key,
  from_name, from_addr, to_addrs, cc_addrs, subject, date, snippet, body_text, body_html,
  attachments, seen)
SELECT m.id, m.account_id, m.folder,
  COALESCE((SELECT s.mailbox FROM sync_state s WHERE s.account_id = m.account_id AND s.folder = m.folder),
           CASE m.folder WHEN 'inbox' THEN 'INBOX' ELSE '' END),
  m.uid, m.message_id, m.references_hdr, m.thread_key, m.from_name, m.from_addr, m.to_addrs,
  m.cc_addrs, m.subject, m.date, m.snippet, m.body_text, m.body_html, m.attachments, m.seen
FROM messages m;
DROP TABLE messages;
ALTER TABLE messages_v2 RENAME TO messages;
CREATE INDEX idx_msg_list ON messages(folder, date DESC);
CREATE INDEX idx_msg_thread ON messages(thread_key);
CREATE INDEX idx_msg_mid ON messages(account_id, mailbox, message_id);
CREATE INDEX idx_msg_mailbox ON messages(account_id, mailbox, date DESC);
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, from_name, from_addr, to_addrs, body_text)
  VALUES (new.id, new.subject, new.from_name, new.from_addr, new.to_addrs, new.body_text);
END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_addr, to_addrs, body_text)
  VALUES ('delete', old.id, old.subject, old.from_name, old.from_addr, old.to_addrs, old.body_text);
END;
CREATE TABLE IF NOT EXISTS mailboxes (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  display TEXT NOT NULL,
  uid_validity INTEGER NOT NULL DEFAULT 0,
  last_uid INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, name)
);
INSERT OR IGNORE INTO mailboxes(account_id, name, kind, display, uid_validity, last_uid)
SELECT account_id, mailbox, folder, mailbox, uid_validity, last_uid FROM sync_state;
ALTER TABLE accounts ADD COLUMN signature_html TEXT NOT NULL DEFAULT '';
PRAGMA user_version = 2;
COMMIT;
)SQL";

const char* kMigration3 = R"SQL(
BEGIN;
ALTER TABLE outreach ADD COLUMN auto_followup INTEGER NOT NULL DEFAULT 0;
ALTER TABLE outreach ADD COLUMN bounced_at INTEGER;
ALTER TABLE messages ADD COLUMN inbound_kind TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS followups (
  id INTEGER PRIMARY KEY,
  thread_key TEXT NOT NULL REFERENCES outreach(thread_key) ON DELETE CASCADE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  step INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  due_at INTEGER NOT NULL,
  force_now INTEGER NOT NULL DEFAULT 0,
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  sent_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_fu_due ON followups(status, due_at);
CREATE INDEX IF NOT EXISTS idx_fu_thread ON followups(thread_key);
PRAGMA user_version = 3;
COMMIT;
)SQL";

const char* kMigration4 = R"SQL(
BEGIN;
ALTER TABLE outreach ADD COLUMN price INTEGER;
PRAGMA user_version = 4;
COMMIT;
)SQL";

// Sends leave a durable trace: a mail is journalled before it goes to the
// SMTP server, and its copy for the server's Sent folder is kept until the
// server took it.
const char* kMigration5 = R"SQL(
BEGIN;
CREATE TABLE IF NOT EXISTS send_journal (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  run TEXT NOT NULL,
  message_id TEXT NOT NULL,
  recipients TEXT NOT NULL DEFAULT '',
  request TEXT NOT NULL,
  claimed INTEGER NOT NULL DEFAULT 0,
  file_copy INTEGER NOT NULL DEFAULT 0,
  raw TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sent_copy_queue (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL,
  raw TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_scq_account ON sent_copy_queue(account_id);
PRAGMA user_version = 5;
COMMIT;
)SQL";

// The full-text index gains prefix indexes for prefixes of one to three
// letters: a search word is a prefix term, and without them a short one
// merges the lists of every word it begins (all words starting with "p",
// the "co" and "id" of an address) at every search.  The index is built
// anew from the messages; the triggers name it and stay as they are.
const char* kMigration6 = R"SQL(
BEGIN;
DROP TABLE messages_fts;
CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, from_name, from_addr, to_addrs, body_text,
  content='messages', content_rowid='id', tokenize='unicode61 remove_diacritics 2',
  prefix='1 2 3'
);
INSERT INTO messages_fts(messages_fts) VALUES ('rebuild');
PRAGMA user_version = 6;
COMMIT;
)SQL";

// The send journal says how far each send got, and which claimed draft or
// follow-up stands for it: a send cut off before its mail could leave is
// reported as such, and only a mail the server took gets a Sent copy.  An
// entry left by an earlier version is taken as cut off while its mail was
// being delivered, the case nobody can decide.
const char* kMigration7 = R"SQL(
BEGIN;
ALTER TABLE send_journal ADD COLUMN stage TEXT NOT NULL DEFAULT 'delivering';
ALTER TABLE send_journal ADD COLUMN draft_id INTEGER;
ALTER TABLE send_journal ADD COLUMN followup_id INTEGER;
PRAGMA user_version = 7;
COMMIT;
)SQL";

// What the stored mail of a thread says, written once for every reader.
// A reply is mail that came in from someone else: not the account's own
// sent mail or drafts, not thrown away or junk, and not a delivery failure
// report, an automatic answer or a copy of the account's own mail.  An
// outreach record comes with its thread's first subject, newest message,
// newest sent mail and newest reply.  SQLite folds both views into the
// statements that read them, so each still seeks one thread in the
// thread's index.
//
// The views stand in the way of a table rebuild (make the new table, copy,
// drop the old one, rename): SQLite checks every view when a table is
// renamed, and with `messages` or `outreach` briefly missing the rename
// fails with "error in view reply_messages".  A migration that rebuilds a
// table is therefore marked as one (`Migration::rebuilds_tables`): it runs
// with the views dropped and made again from this text before its version
// is written.  A migration that changes a view drops and creates that view
// itself, and this text follows it.
const char* kThreadViews = R"SQL(
CREATE VIEW reply_messages AS
SELECT * FROM messages WHERE folder NOT IN ('sent','drafts','trash','spam') AND inbound_kind = '';
CREATE VIEW outreach_threads AS
SELECT o.*,
  (SELECT subject FROM messages m WHERE m.thread_key = o.thread_key ORDER BY m.date ASC LIMIT 1)
    AS first_subject,
  (SELECT id FROM messages m WHERE m.thread_key = o.thread_key ORDER BY m.date DESC LIMIT 1)
    AS last_message_id,
  (SELECT MAX(date) FROM messages m WHERE m.thread_key = o.thread_key AND m.folder = 'sent')
    AS last_sent,
  (SELECT MAX(date) FROM reply_messages r WHERE r.thread_key = o.thread_key) AS last_reply
FROM outreach o;
)SQL";

const char* kDropThreadViews = R"SQL(
DROP VIEW IF EXISTS outreach_threads;
DROP VIEW IF EXISTS reply_messages;
)SQL";

const std::string kMigration8 =
    std::string("BEGIN;\n") + kThreadViews + "PRAGMA user_version = 8;\nCOMMIT;\n";

// A \Seen change the user made (a message opened, marked read or unread)
// waits here until the server has taken it, so that neither a refused
// connection nor a restart loses it and a synchronisation in between does
// not copy the server's older flag over it.  `revision` counts the changes
// of the message: a sender clears only the revision it sent.  The change
// goes with its message (expunged, a new UIDVALIDITY, a folder gone).
const char* kMigration9 = R"SQL(
BEGIN;
CREATE TABLE IF NOT EXISTS seen_changes (
  message INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  seen INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
PRAGMA user_version = 9;
COMMIT;
)SQL";

struct Migration {
  int version;
  const char* script;
  // Rebuilds a table the thread views read (see kThreadViews).
  bool rebuilds_tables = false;
};

const Migration kMigrations[] = {
    {2, kMigration2}, {3, kMigration3}, {4, kMigration4}, {5, kMigration5},
    {6, kMigration6}, {7, kMigration7}, {8, kMigration8.c_str()}, {9, kMigration9},
};

int g_fail_migration = 0;

}  // namespace

#ifdef TARVELO_TESTING
void fail_migration_for_testing(int version) { g_fail_migration = version; }
#endif

Status run_base_script(Conn& c) { return c.exec_batch(kBaseScript); }

Result<int64_t> schema_version(Conn& c) {
  TV_ASSIGN(Stmt st, c.prepare("PRAGMA user_version"));
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  RowReader r(st);
  const int64_t version = r.loose_i64();
  TV_TRY(r.done());
  return version;
}

// The script of a migration as it runs: a rebuild between the dropping and
// the remaking of the thread views, inside the script's transaction.
static std::string migration_sql(const Migration& m) {
  std::string sql = m.script;
  if (m.rebuilds_tables) {
    sql.insert(sql.find("PRAGMA user_version"), kThreadViews);
    sql.insert(sql.find("BEGIN;") + 6, kDropThreadViews);
  }
  if (g_fail_migration == m.version) {
    // Inject a failing statement just before the version is set.
    sql.insert(sql.find("PRAGMA user_version"), "SELECT * FROM no_such_table_for_testing;\n");
  }
  return sql;
}

static Status run_migration(Conn& c, const Migration& m) {
  auto r = c.exec_batch(migration_sql(m));
  if (!r) {
    // The failed batch stops inside its transaction: discard it so the
    // version and every change of this migration stay as they were.
    if (!sqlite3_get_autocommit(c.raw())) (void)c.exec_batch("ROLLBACK;");
    return r;
  }
  return {};
}

Status run_migrations(Conn& c) {
  TV_ASSIGN(int64_t v, schema_version(c));
  for (const Migration& m : kMigrations)
    if (v < m.version) TV_TRY(run_migration(c, m));
  return {};
}

#ifdef TARVELO_TESTING
Status run_migration_for_testing(Conn& c, int version, const char* script, bool rebuilds_tables) {
  return run_migration(c, Migration{version, script, rebuilds_tables});
}
#endif

Status seed_default_templates(Conn& c) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT COUNT(*) FROM templates"));
  TV_ASSIGN(bool row, st.step());
  if (!row) return {};
  RowReader r(st);
  const int64_t stored = r.loose_i64();
  TV_TRY(r.done());
  if (stored != 0) return {};
  const char* ins = "INSERT INTO templates(name, subject, body) VALUES (?1, ?2, ?3)";
  TV_TRY(c.execute(ins, {std::string("Outreach guest post"), std::string("Ide artikel untuk {domain}"),
                         std::string("Halo {nama},\n\n"
                                     "Saya sempat membaca beberapa artikel di {domain} dan tertarik "
                                     "dengan pembahasannya.\n\n"
                                     "Saya ingin menawarkan satu artikel orisinal yang relevan untuk "
                                     "pembaca {domain}. Kalau berkenan, saya kirimkan 2-3 ide "
                                     "judulnya dulu.\n\n"
                                     "Terima kasih,")}));
  TV_TRY(c.execute(ins, {std::string("Follow-up singkat"), std::string(""),
                         std::string("Halo {nama},\n\n"
                                     "Menindaklanjuti email saya sebelumnya. Apakah ada kesempatan "
                                     "untuk membahasnya minggu ini?\n\n"
                                     "Terima kasih,")}));
  return {};
}

Status prepare_database(Conn& c) {
  TV_TRY(run_base_script(c));
  TV_TRY(run_migrations(c));
  TV_TRY(seed_default_templates(c));
  return {};
}

}  // namespace tv
