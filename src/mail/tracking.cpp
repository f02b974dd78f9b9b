/*
 * Creates the outreach record for a thread tracked by hand from one stored message. It reads that
 * message's head and returns the thread's record unchanged when one exists; otherwise it derives
 * the contact and the first status from the thread's mail and upserts the new record. The read,
 * the check and the write all run under the one database lock taken at the start.
 */
#include "mail/tracking.h"

#include <algorithm>
#include <optional>

#include "core/text.h"

namespace tv {

namespace {

// What tracking needs of the chosen message: its thread, account, folder
// and addresses.  The bodies are left on disk: a thread's mail may be large
// and the database lock is held.
struct MessageHead {
  std::string thread_key;
  int64_t account_id = 0;
  std::string folder;
  std::string to_addrs;
  std::string from_addr;
  std::string from_name;
};

// Fails with kNoRows when no message has the id. Every column goes through the strict reader and
// done() is checked after the sixth; any error becomes the function's result.
Result<MessageHead> load_message_head(Conn& c, int64_t id) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT thread_key, account_id, folder, to_addrs, from_addr, "
                               "from_name FROM messages WHERE id=?1"));
  st.bind(1, id);
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  MessageHead m;
  RowReader r(st);
  TV_ASSIGN(m.thread_key, r.strict_text());
  TV_ASSIGN(m.account_id, r.strict_i64());
  TV_ASSIGN(m.folder, r.strict_text());
  TV_ASSIGN(m.to_addrs, r.strict_text());
  TV_ASSIGN(m.from_addr, r.strict_text());
  TV_ASSIGN(m.from_name, r.strict_text());
  TV_TRY(r.done());
  return m;
}

// The status a thread tracked by hand starts with, from its stored mail.
Result<std::string> status_from_thread(Conn& c, const std::string& thread_key) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT folder, date FROM messages WHERE thread_key=?1"));
  st.bind(1, thread_key);
  std::optional<int64_t> last_sent, last_inbox;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    RowReader r(st);
    TV_ASSIGN(std::string folder, r.strict_text());
    TV_ASSIGN(int64_t date, r.strict_i64());
    TV_TRY(r.done());
    if (folder == "sent") last_sent = std::max(last_sent.value_or(date), date);
    else if (folder == "inbox") last_inbox = std::max(last_inbox.value_or(date), date);
  }
  // Only the newest date per folder counts, and mail in other folders is ignored, so a thread with
  // inbox mail but nothing sent is still "baru".
  if (!last_sent) return std::string("baru");
  // Strictly newer: sent at 100 and inbox at 150 gives "dibalas", while inbox also at 100 gives
  // "terkirim".
  if (last_inbox && *last_inbox > *last_sent) return std::string("dibalas");
  return std::string("terkirim");
}

}  // namespace

Result<Outreach> track_message(Db& db, int64_t message_id, const std::string& campaign,
                               int64_t followup_days) {
  auto lock = db.lock();
  Conn& c = *lock;
  TV_ASSIGN(MessageHead m, load_message_head(c, message_id));
  TV_ASSIGN(auto existing, read_outreach(c, m.thread_key));
  if (existing) return *existing;

  Outreach o;
  o.thread_key = m.thread_key;
  o.account_id = m.account_id;
  if (m.folder == "sent") {
    o.contact_email = trim_ascii(std::string_view(m.to_addrs).substr(0, m.to_addrs.find(',')));
    o.contact_name = "";
  } else {
    o.contact_email = m.from_addr;
    o.contact_name = m.from_name;
  }
  TV_ASSIGN(o.status, status_from_thread(c, m.thread_key));
  o.campaign = campaign;
  o.followup_days = followup_days >= 2 ? followup_days : 1;
  o.notes = "";
  o.auto_followup = false;
  o.bounced_at = std::nullopt;
  TV_TRY(upsert_outreach(c, o));
  return o;
}

}  // namespace tv
