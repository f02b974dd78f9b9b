/*
 * Reads stored messages back out of the messages table and shapes them as JSON for the interface.
 * load_message reads one row column by column in the order of kLoadMessage, refusing any value of
 * the wrong kind. load_thread_messages collects a thread's ids by date and loads each through
 * load_message. get_message does all its reading under one database lock, marks the message read
 * there when asked, and asks for the mark to reach the server only after the lock is released.
 */
#include "mail/reader.h"

#include "mail/seen_changes.h"
#include "outreach/followups.h"
#include "outreach/outreach.h"

namespace tv {

namespace {

// load_message reads these columns one after another in this order, so adding or moving a column
// means changing both.
constexpr const char* kLoadMessage =
    "SELECT id, account_id, folder, uid, message_id, references_hdr, thread_key, from_name, "
    "from_addr, to_addrs, cc_addrs, subject, date, body_text, body_html, attachments, seen, "
    "mailbox FROM messages WHERE id=?1";

// A NULL uid means the message has no server UID. A stored value outside 0..4294967295, such as -1
// or 4294967296, is refused rather than wrapped. The position is taken first because reading moves
// past the column.
Result<std::optional<uint32_t>> read_uid(RowReader& r) {
  const int i = r.position();
  TV_ASSIGN(std::optional<int64_t> opt, r.strict_opt_i64());
  if (!opt) return std::optional<uint32_t>();
  const int64_t v = *opt;
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX))
    return r.refuse(fmt::format("Integral value out of range at index {}: {}", i, v));
  return std::optional<uint32_t>(static_cast<uint32_t>(v));
}

}  // namespace

Result<Message> load_message(Conn& c, int64_t id) {
  TV_ASSIGN(Stmt st, c.prepare(kLoadMessage));
  st.bind(1, id);
  TV_ASSIGN(bool row, st.step());
  // An unknown id gives kNoRows, not an empty message.
  if (!row) return fail(kNoRows);
  Message m;
  RowReader r(st);
  TV_ASSIGN(m.id, r.strict_i64());
  TV_ASSIGN(m.account_id, r.strict_i64());
  TV_ASSIGN(m.folder, r.strict_text());
  TV_ASSIGN(m.uid, read_uid(r));
  TV_ASSIGN(m.message_id, r.strict_text());
  TV_ASSIGN(m.references_hdr, r.strict_text());
  TV_ASSIGN(m.thread_key, r.strict_text());
  TV_ASSIGN(m.from_name, r.strict_text());
  TV_ASSIGN(m.from_addr, r.strict_text());
  TV_ASSIGN(m.to_addrs, r.strict_text());
  TV_ASSIGN(m.cc_addrs, r.strict_text());
  TV_ASSIGN(m.subject, r.strict_text());
  TV_ASSIGN(m.date, r.strict_i64());
  TV_ASSIGN(m.body_text, r.strict_text());
  TV_ASSIGN(m.body_html, r.strict_text());
  TV_ASSIGN(std::string attachments, r.strict_text());
  m.attachments = read_attachment_list(attachments);
  TV_ASSIGN(int64_t seen, r.strict_i64());
  m.seen = seen != 0;
  TV_ASSIGN(m.mailbox, r.strict_text());
  TV_TRY(r.done());
  return m;
}

Result<std::vector<Message>> load_thread_messages(Conn& c, const std::string& thread_key) {
  std::vector<int64_t> ids;
  {
    TV_ASSIGN(Stmt st, c.prepare("SELECT id FROM messages WHERE thread_key=?1 ORDER BY date ASC"));
    st.bind(1, thread_key);
    while (true) {
      TV_ASSIGN(bool more, st.step());
      if (!more) break;
      RowReader r(st);
      TV_ASSIGN(int64_t id, r.strict_i64());
      TV_TRY(r.done());
      ids.push_back(id);
    }
  }
  std::vector<Message> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    TV_ASSIGN(Message m, load_message(c, id));
    out.push_back(std::move(m));
  }
  return out;
}

ojson write_message_json(const Message& m) {
  ojson o = ojson::object();
  o["id"] = m.id;
  o["account_id"] = m.account_id;
  o["folder"] = m.folder;
  o["mailbox"] = m.mailbox;
  o["uid"] = or_null(m.uid);
  o["message_id"] = m.message_id;
  o["references_hdr"] = m.references_hdr;
  o["thread_key"] = m.thread_key;
  o["from_name"] = m.from_name;
  o["from_addr"] = m.from_addr;
  o["to_addrs"] = m.to_addrs;
  o["cc_addrs"] = m.cc_addrs;
  o["subject"] = m.subject;
  o["date"] = m.date;
  o["body_text"] = m.body_text;
  o["body_html"] = m.body_html;
  o["attachments"] = attachment_list_to_json(m.attachments);
  o["seen"] = m.seen;
  return o;
}

Result<ojson> get_message(AppState& st, int64_t id, std::optional<bool> mark_read) {
  Message message;
  std::vector<Message> thread;
  std::optional<Outreach> outreach;
  std::optional<int64_t> price;
  std::vector<FollowupRow> followups;
  std::optional<Account> account;
  bool marked = false;
  {
    auto db = st.db->lock();
    Conn& c = *db;
    TV_ASSIGN(message, load_message(c, id));
    // A missing mark_read counts as true. Only an unread message records a change, so opening a
    // read message writes nothing. The returned JSON already shows it as read.
    if (mark_read.value_or(true) && !message.seen) {
      message.seen = true;
      TV_TRY(record_seen_change(c, id, true));
      marked = true;
    }
    TV_ASSIGN(thread, load_thread_messages(c, message.thread_key));
    TV_ASSIGN(outreach, read_outreach(c, message.thread_key));
    TV_ASSIGN(price, read_outreach_price(c, message.thread_key));
    TV_ASSIGN(followups, query_followups(c, kFollowupByThread, {message.thread_key}));
    // The account is needed only to send a mark for a message in a server folder. A failed account
    // load is not an error; the send is skipped, and the change stays recorded.
    if (marked && !message.mailbox.empty()) {
      auto acc = load_account(c, message.account_id);
      if (acc) account = std::move(*acc);
    }
  }
  // The change waits in the store whatever becomes of this try.
  if (marked && message.uid && account) send_seen_changes_soon(st.db, *account);

  ojson out = ojson::object();
  out["message"] = write_message_json(message);
  ojson th = ojson::array();
  for (const auto& m : thread) th.push_back(write_message_json(m));
  out["thread"] = std::move(th);
  // null when the thread has no outreach record.
  out["outreach"] = outreach ? outreach_to_json(*outreach) : ojson(nullptr);
  out["followups"] = write_followup_list(followups);
  out["outreach_price"] = or_null(price);
  return out;
}

}  // namespace tv
