/*
 * Builds the outreach list from one statement over outreach_threads, adding for each thread the
 * newest open follow-up and a manual reminder computed in C++. read_outreach_list_item is the only
 * row reader, and both list_outreach_rows and count_due_followups use it with the same statement,
 * so the list and the due count follow one rule. The JSON writers turn the items into objects with
 * fixed keys.
 */
#include "outreach/outreach_list.h"

#include "core/settings.h"
#include "outreach/local_time.h"

namespace tv {

// The three subqueries use the same filter and order, so due_at, step and status all describe one
// follow-up: the open one with the highest id.
const char* const kOutreachListQuery =
    "SELECT o.thread_key, o.account_id, o.contact_email, o.contact_name, o.status, o.campaign, "
    "o.followup_days, o.notes, o.updated_at, o.first_subject, o.last_message_id, o.last_sent, "
    "o.last_reply, o.auto_followup, o.bounced_at, "
    "(SELECT due_at FROM followups f WHERE f.thread_key=o.thread_key AND f.status IN "
    "('queued','sending','failed') ORDER BY f.id DESC LIMIT 1), "
    "(SELECT step FROM followups f WHERE f.thread_key=o.thread_key AND f.status IN "
    "('queued','sending','failed') ORDER BY f.id DESC LIMIT 1), "
    "(SELECT status FROM followups f WHERE f.thread_key=o.thread_key AND f.status IN "
    "('queued','sending','failed') ORDER BY f.id DESC LIMIT 1), "
    "o.price "
    "FROM outreach_threads o ORDER BY o.updated_at DESC";

Result<OutreachListItem> read_outreach_list_item(const Stmt& st, int64_t now) {
  OutreachListItem it;
  RowReader r(st);
  TV_ASSIGN(it.thread_key, r.strict_text());
  TV_ASSIGN(it.account_id, r.strict_i64());
  TV_ASSIGN(it.contact_email, r.strict_text());
  TV_ASSIGN(it.contact_name, r.strict_text());
  TV_ASSIGN(it.status, r.strict_text());
  TV_ASSIGN(it.campaign, r.strict_text());
  TV_ASSIGN(it.followup_days, r.strict_i64());
  TV_ASSIGN(it.notes, r.strict_text());
  TV_ASSIGN(it.updated_at, r.strict_i64());
  // A NULL first subject becomes "".
  TV_ASSIGN(auto subject, r.strict_opt_text());
  it.subject = subject.value_or("");
  TV_ASSIGN(it.last_message_id, r.strict_opt_i64());
  TV_ASSIGN(it.last_out, r.strict_opt_i64());
  TV_ASSIGN(it.last_in, r.strict_opt_i64());
  TV_ASSIGN(int64_t auto_fu, r.strict_i64());
  it.auto_followup = auto_fu != 0;
  TV_ASSIGN(it.bounced_at, r.strict_opt_i64());
  TV_ASSIGN(it.auto_next_at, r.strict_opt_i64());
  TV_ASSIGN(it.auto_next_step, r.strict_opt_i64());
  TV_ASSIGN(auto next_status, r.strict_opt_text());
  // Only the newest open follow-up counts: an older failed row behind a newer queued one leaves
  // auto_failed false.
  it.auto_failed = next_status && *next_status == "failed";
  TV_ASSIGN(it.price, r.strict_opt_i64());
  TV_TRY(r.done());

  // The manual reminder: only for threads without automatic follow-up that
  // got mail from us and no real reply since (a reply in the same second
  // counts as a reply), and no bounce.
  const bool waiting = it.status == "terkirim" || it.status == "followup1";
  // If last_in equals last_out, the strict comparison fails, so mail in the same second counts as
  // answered.
  if (!it.auto_followup && waiting && it.last_out && (!it.last_in || *it.last_in < *it.last_out) &&
      !it.bounced_at) {
    // Example: last_out 1000000 and followup_days 4 give 1000000 + 345600 = 1345600. A huge
    // followup_days saturates to the largest time instead of wrapping, so that reminder is never
    // due.
    it.followup_due_at = sat::add(*it.last_out, sat::mul(it.followup_days, 86400));
  }
  // A reminder is due exactly at its time as well, and never when none was computed.
  it.needs_followup = it.followup_due_at && *it.followup_due_at <= now;
  return it;
}

// Only a record without automatic follow-up, waiting for an answer and not
// bounced can have a due manual reminder; the rest are left to SQL (a tracked
// thread costs seven lookups in the row reader's statement).
Result<int64_t> count_due_followups(Conn& c, int64_t now) {
  // The outer filter repeats the reader's own conditions that SQL can check; the reader still
  // decides on last_out and last_in.
  const std::string sql = std::string("SELECT * FROM (") + kOutreachListQuery +
                          ") WHERE auto_followup = 0 AND status IN ('terkirim','followup1') AND "
                          "bounced_at IS NULL";
  TV_ASSIGN(Stmt st, c.prepare(sql));
  int64_t due = 0;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    TV_ASSIGN(OutreachListItem item, read_outreach_list_item(st, now));
    if (item.needs_followup) ++due;
  }
  return due;
}

Result<std::vector<OutreachListItem>> list_outreach_rows(Conn& c) {
  // Reading now once means every entry is judged against the same instant.
  const int64_t now = now_unix();
  TV_ASSIGN(Stmt st, c.prepare(kOutreachListQuery));
  std::vector<OutreachListItem> items;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    TV_ASSIGN(OutreachListItem it, read_outreach_list_item(st, now));
    items.push_back(std::move(it));
  }
  return items;
}

// Absent optionals become JSON null, so every key is always present.
ojson outreach_list_item_to_json(const OutreachListItem& it) {
  ojson j = ojson::object();
  j["thread_key"] = it.thread_key;
  j["account_id"] = it.account_id;
  j["contact_email"] = it.contact_email;
  j["contact_name"] = it.contact_name;
  j["status"] = it.status;
  j["campaign"] = it.campaign;
  j["followup_days"] = it.followup_days;
  j["notes"] = it.notes;
  j["auto_followup"] = it.auto_followup;
  j["bounced_at"] = or_null(it.bounced_at);
  j["subject"] = it.subject;
  j["last_message_id"] = or_null(it.last_message_id);
  j["last_out"] = or_null(it.last_out);
  j["last_in"] = or_null(it.last_in);
  j["followup_due_at"] = or_null(it.followup_due_at);
  j["needs_followup"] = it.needs_followup;
  j["updated_at"] = it.updated_at;
  j["auto_next_at"] = or_null(it.auto_next_at);
  j["auto_next_step"] = or_null(it.auto_next_step);
  j["auto_failed"] = it.auto_failed;
  j["price"] = or_null(it.price);
  return j;
}

ojson outreach_list_to_json(const std::vector<OutreachListItem>& items) {
  ojson out = ojson::array();
  // Items keep query order, newest change first, and an empty list gives [].
  for (const auto& it : items) out.push_back(outreach_list_item_to_json(it));
  return out;
}

}  // namespace tv
