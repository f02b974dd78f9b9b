#include "mail/mail_indexes.h"

namespace tv {

namespace {

// `seen`, `inbound_kind` and `attachments` are stored after the bodies: a
// read of them from the table walks the overflow pages of every body in
// front of them.  Each index below therefore carries every column its
// queries test or return, ahead of the row id.
constexpr const char* kMailIndexes =
    // Folder views by date (inbox, sent, archive, ...).
    "CREATE INDEX IF NOT EXISTS idx_msg_v_folder ON messages(folder, date DESC, seen, "
    "inbound_kind, account_id, mailbox, thread_key, from_addr, attachments);\n"
    // The combined view by date.
    "CREATE INDEX IF NOT EXISTS idx_msg_v_date ON messages(date DESC, folder, seen, "
    "inbound_kind, account_id, mailbox, thread_key, from_addr, attachments);\n"
    // One server mailbox by date.
    "CREATE INDEX IF NOT EXISTS idx_msg_v_mailbox ON messages(mailbox, date DESC, account_id, "
    "folder, seen, inbound_kind, thread_key, from_addr, attachments);\n"
    // Unread mail of a folder: the badge counts and the unread filter.
    "CREATE INDEX IF NOT EXISTS idx_msg_v_unread ON messages(folder, seen, date DESC, "
    "inbound_kind, account_id, mailbox, thread_key, from_addr, attachments);\n"
    // Unread rows per server mailbox (the folder list), and the stored
    // flags a synchronisation compares with the server's.
    "CREATE INDEX IF NOT EXISTS idx_msg_mbox_seen_uid ON messages(account_id, mailbox, seen, uid);\n"
    "DROP INDEX IF EXISTS idx_msg_mbox_seen;\n"
    // A thread's mail by date with what the outreach list asks of it (first
    // subject, newest id, newest sent and newest real reply).
    "CREATE INDEX IF NOT EXISTS idx_msg_thread_date ON messages(thread_key, date, folder, "
    "inbound_kind, subject);\n";

}  // namespace

Status ensure_mail_indexes(Conn& c) { return c.exec_batch(kMailIndexes); }

}  // namespace tv
