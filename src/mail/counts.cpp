#include "mail/counts.h"

#include "core/badge.h"

#include <mutex>

#include "core/settings.h"
#include "mail/listing.h"
#include "outreach/followups.h"
#include "outreach/outreach_list.h"

namespace tv {

namespace {

constexpr const char* kMailboxList =
    "SELECT b.account_id, b.name, b.kind, b.display,\n"
    "(SELECT COUNT(*) FROM messages m WHERE m.account_id=b.account_id AND m.mailbox=b.name AND "
    "m.seen=0)\n"
    "FROM mailboxes b WHERE b.account_id=?1\n"
    "ORDER BY CASE b.kind WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 WHEN "
    "'archive' THEN 3\n"
    "WHEN 'all' THEN 4 WHEN 'spam' THEN 5 WHEN 'trash' THEN 6 ELSE 7 END, b.display COLLATE "
    "NOCASE";

Result<MailboxInfo> read_mailbox_row(const Stmt& st) {
  MailboxInfo m;
  RowReader r(st);
  TV_ASSIGN(m.account_id, r.strict_i64());
  TV_ASSIGN(m.name, r.strict_text());
  TV_ASSIGN(m.kind, r.strict_text());
  TV_ASSIGN(m.display, r.strict_text());
  TV_ASSIGN(m.unread, r.strict_i64());
  TV_TRY(r.done());
  return m;
}

}  // namespace

Result<std::vector<MailboxInfo>> query_mailboxes(Conn& c, int64_t account_id) {
  TV_ASSIGN(Stmt st, c.prepare(kMailboxList));
  st.bind(1, account_id);
  std::vector<MailboxInfo> out;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    TV_ASSIGN(MailboxInfo m, read_mailbox_row(st));
    out.push_back(std::move(m));
  }
  return out;
}

ojson mailbox_info_to_json(const MailboxInfo& m) {
  ojson o = ojson::object();
  o["account_id"] = m.account_id;
  o["name"] = m.name;
  o["kind"] = m.kind;
  o["display"] = m.display;
  o["unread"] = m.unread;
  return o;
}

Result<UnreadCounts> unread_counts(Conn& c) {
  UnreadCounts u;
  TV_ASSIGN(u.unread, c.query_i64("SELECT COUNT(*) FROM messages m WHERE m.folder='inbox' AND "
                                   "m.seen=0 AND m.inbound_kind=''"));
  TV_ASSIGN(u.prospect_unread,
            c.query_i64(std::string("SELECT COUNT(*) FROM messages m WHERE m.folder='inbox' AND "
                                     "m.seen=0 AND ") +
                             prospect_reply_predicate()));
  return u;
}

ojson counts_to_json(const Counts& c) {
  ojson o = ojson::object();
  o["inbox_unread"] = c.inbox_unread;
  o["prospect_unread"] = c.prospect_unread;
  o["followup_due"] = c.followup_due;
  o["auto_queued"] = c.auto_queued;
  o["auto_failed"] = c.auto_failed;
  return o;
}

Result<Counts> read_counts(Conn& c) {
  Counts n;
  TV_ASSIGN(n.inbox_unread,
            c.query_i64("SELECT COUNT(*) FROM messages WHERE folder='inbox' AND seen=0"));
  TV_ASSIGN(UnreadCounts u, unread_counts(c));
  n.prospect_unread = u.prospect_unread;
  TV_ASSIGN(n.followup_due, count_due_followups(c, now_unix()));
  TV_ASSIGN(FollowupTotals totals, count_followup_totals(c));
  n.auto_queued = totals.queued;
  n.auto_failed = totals.failed;
  return n;
}

Result<ojson> list_mailboxes(AppState& st, int64_t account_id) {
  std::vector<MailboxInfo> rows;
  {
    auto db = st.db->lock();
    TV_ASSIGN(rows, query_mailboxes(*db, account_id));
  }
  ojson arr = ojson::array();
  for (const auto& m : rows) arr.push_back(mailbox_info_to_json(m));
  return arr;
}

Result<ojson> counts(AppState& st) {
  Counts n;
  {
    auto db = st.db->lock();
    refresh_badge(*db);
    TV_ASSIGN(n, read_counts(*db));
  }
  return counts_to_json(n);
}

Result<int64_t> count_sent_since(Conn& c, int64_t account_id, int64_t since) {
  return c.query_i64("SELECT COUNT(*) FROM messages WHERE account_id=?1 AND folder='sent' AND date >= ?2",
                     {account_id, since});
}

}  // namespace tv
