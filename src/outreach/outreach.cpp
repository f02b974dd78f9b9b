/*
 * Keeps one outreach record per tracked thread and moves it through its status vocabulary,
 * converting it to and from JSON and to and from the outreach table. The mailbox and command paths
 * call the marking functions: mark_thread_replied, stop_auto_followup and mark_thread_bounced each
 * change the record first and then cancel the thread's open follow-ups through
 * cancel_thread_followups. Every statement runs on a Conn whose lock the caller already holds, so
 * each read-then-write pair sees no change from another caller in between.
 */
#include "outreach/outreach.h"

#include <algorithm>
#include <vector>

#include "core/settings.h"

namespace tv {

bool is_outreach_status(std::string_view status) {
  // Exact byte comparison: "Baru" or "baru " is not in the vocabulary.
  return std::find(kOutreachStatuses.begin(), kOutreachStatuses.end(), status) !=
         kOutreachStatuses.end();
}

Result<Outreach> outreach_from_json(const json& v) {
  // This order is also the order of the values when the record arrives as an array.
  static const std::vector<std::string> fields = {
      "thread_key", "account_id",    "contact_email", "contact_name", "status",
      "campaign",   "followup_days", "notes",         "auto_followup", "bounced_at"};
  TV_ASSIGN(RecordReader r, RecordReader::open(v, "Outreach", fields));
  Outreach o;
  TV_ASSIGN(o.thread_key, r.str("thread_key"));
  TV_ASSIGN(o.account_id, r.i64("account_id"));
  TV_ASSIGN(o.contact_email, r.str("contact_email"));
  TV_ASSIGN(o.contact_name, r.str("contact_name"));
  TV_ASSIGN(o.status, r.str("status"));
  TV_ASSIGN(o.campaign, r.str("campaign"));
  TV_ASSIGN(o.followup_days, r.i64("followup_days"));
  TV_ASSIGN(o.notes, r.str("notes"));
  // A missing auto_followup reads as false, so older callers that never send the key get a record
  // with automatic follow-up off.
  TV_ASSIGN(o.auto_followup, r.flag_or("auto_followup", false));
  TV_ASSIGN(o.bounced_at, r.opt_i64("bounced_at"));
  return o;
}

ojson outreach_to_json(const Outreach& o) {
  ojson j = ojson::object();
  j["thread_key"] = o.thread_key;
  j["account_id"] = o.account_id;
  j["contact_email"] = o.contact_email;
  j["contact_name"] = o.contact_name;
  j["status"] = o.status;
  j["campaign"] = o.campaign;
  j["followup_days"] = o.followup_days;
  j["notes"] = o.notes;
  j["auto_followup"] = o.auto_followup;
  j["bounced_at"] = or_null(o.bounced_at);
  return j;
}

Result<std::optional<Outreach>> read_outreach(Conn& c, const std::string& thread_key) {
  // The reads below take the columns strictly in this SELECT order, so a column added here needs
  // its read in the same position.
  TV_ASSIGN(Stmt st, c.prepare("SELECT thread_key, account_id, contact_email, contact_name, "
                               "status, campaign, followup_days, notes, auto_followup, "
                               "bounced_at FROM outreach WHERE thread_key=?1"));
  st.bind(1, thread_key);
  // No row means the thread is not tracked, which is an empty optional and not an error.
  TV_ASSIGN(bool row, st.step());
  if (!row) return std::optional<Outreach>();
  Outreach o;
  RowReader r(st);
  TV_ASSIGN(o.thread_key, r.strict_text());
  TV_ASSIGN(o.account_id, r.strict_i64());
  TV_ASSIGN(o.contact_email, r.strict_text());
  TV_ASSIGN(o.contact_name, r.strict_text());
  TV_ASSIGN(o.status, r.strict_text());
  TV_ASSIGN(o.campaign, r.strict_text());
  TV_ASSIGN(o.followup_days, r.strict_i64());
  TV_ASSIGN(o.notes, r.strict_text());
  // The flag is stored as an integer; any nonzero value reads as true.
  TV_ASSIGN(int64_t auto_fu, r.strict_i64());
  o.auto_followup = auto_fu != 0;
  TV_ASSIGN(o.bounced_at, r.strict_opt_i64());
  TV_TRY(r.done());
  return std::optional<Outreach>(std::move(o));
}

Status advance_outreach_status(Conn& c, const std::string& thread_key) {
  TV_ASSIGN(auto rec, read_outreach(c, thread_key));
  if (!rec) return {};
  // Only the first three statuses have a successor, so "followup2", "dibalas", "deal" and
  // "ditolak" stay as they are.
  const char* next = nullptr;
  if (rec->status == "baru") next = "terkirim";
  else if (rec->status == "terkirim") next = "followup1";
  else if (rec->status == "followup1") next = "followup2";
  if (!next) return {};
  // The write is not conditioned on the status just read; the lock the caller holds keeps that
  // status current between the two statements.
  TV_TRY(c.execute("UPDATE outreach SET status=?2, updated_at=?3 WHERE thread_key=?1",
                   {thread_key, std::string(next), now_unix()}));
  return {};
}

Status upsert_outreach(Conn& c, const Outreach& o) {
  // On insert ?9 fills both created_at and updated_at. On conflict, account_id and created_at keep
  // their stored values, and price and bounced_at are never named, so they survive.
  TV_TRY(c.execute(
      "INSERT INTO outreach(thread_key, account_id, contact_email, contact_name, status, "
      "campaign, followup_days, notes, created_at, updated_at, auto_followup)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10)\n"
      "         ON CONFLICT(thread_key) DO UPDATE SET contact_email=?3, contact_name=?4, "
      "status=?5, campaign=?6, followup_days=?7, notes=?8, updated_at=?9, auto_followup=?10",
      {o.thread_key, o.account_id, o.contact_email, o.contact_name, o.status, o.campaign,
       o.followup_days, o.notes, now_unix(), int64_t{o.auto_followup ? 1 : 0}}));
  return {};
}

std::optional<int64_t> next_followup_step(const Outreach& o) {
  // A bounce blocks further steps even when auto_followup is on. For example, "terkirim" gives
  // step 1 and "followup1" gives step 2, while "followup2" gives none, so a thread gets at most
  // two automatic steps.
  if (!o.auto_followup || o.bounced_at) return std::nullopt;
  if (o.status == "terkirim") return 1;
  if (o.status == "followup1") return 2;
  return std::nullopt;
}

Result<ThreadActivity> thread_activity(Conn& c, const std::string& thread_key) {
  // Two scalar subqueries always yield exactly one row; MAX over no matching mail is NULL, which
  // reads as none.
  TV_ASSIGN(Stmt st,
            c.prepare("SELECT (SELECT MAX(date) FROM messages WHERE thread_key=?1 AND "
                      "folder='sent'),\n"
                      "                (SELECT MAX(date) FROM reply_messages WHERE thread_key=?1)"));
  st.bind(1, thread_key);
  TV_ASSIGN(bool row, st.step());
  ThreadActivity a;
  if (!row) return a;
  RowReader r(st);
  TV_ASSIGN(a.last_sent, r.strict_opt_i64());
  TV_ASSIGN(a.last_inbound, r.strict_opt_i64());
  TV_TRY(r.done());
  return a;
}

Status mark_thread_replied(Conn& c, const std::string& thread_key) {
  // Only the three waiting statuses become "dibalas"; a thread in "deal" or "ditolak" keeps its
  // status, but its open follow-ups are still cancelled below.
  TV_TRY(c.execute("UPDATE outreach SET status='dibalas', updated_at=?2 WHERE thread_key=?1 AND "
                   "status IN ('terkirim','followup1','followup2')",
                   {thread_key, now_unix()}));
  TV_TRY(cancel_thread_followups(c, thread_key, kReasonReplied));
  return {};
}

Result<int64_t> cancel_thread_followups(Conn& c, const std::string& thread_key,
                                        const std::string& reason) {
  // A "sending" row is left alone so the send already under way ends in its own sent or failed
  // state; the changed-row count comes straight from execute.
  return c.execute(
      "UPDATE followups SET status='cancelled', reason=?2, updated_at=?3 WHERE thread_key=?1 AND "
      "status IN ('queued','failed')",
      {thread_key, reason, now_unix()});
}

Status stop_auto_followup(Conn& c, const std::string& thread_key, int64_t now) {
  // updated_at takes the caller's now, while the cancelled follow-ups get now_unix() from
  // cancel_thread_followups.
  TV_TRY(c.execute("UPDATE outreach SET auto_followup=0, updated_at=?2 WHERE thread_key=?1",
                   {thread_key, now}));
  TV_TRY(cancel_thread_followups(c, thread_key, kReasonStoppedByHand));
  return {};
}

Result<std::vector<BounceCandidate>> read_bounce_candidates(Conn& c, int64_t account_id) {
  // The conditions match the waiting statuses and skip empty addresses, so a thread without a
  // contact email can never be matched against a bounce.
  TV_ASSIGN(Stmt st, c.prepare("SELECT thread_key, contact_email FROM outreach WHERE account_id=?1 AND "
                               "bounced_at IS NULL AND contact_email != '' AND status IN "
                               "('terkirim','followup1','followup2')"));
  st.bind(1, account_id);
  std::vector<BounceCandidate> out;
  while (true) {
    TV_ASSIGN(bool row, st.step());
    // Each row must carry exactly the two text columns; any other shape fails the whole read.
    if (!row) break;
    RowReader r(st);
    TV_ASSIGN(std::string key, r.strict_text());
    TV_ASSIGN(std::string email, r.strict_text());
    TV_TRY(r.done());
    out.push_back({std::move(key), std::move(email)});
  }
  return out;
}

Status mark_thread_bounced(Conn& c, const std::string& thread_key, int64_t now) {
  // Once bounced_at is set, next_followup_step answers none for this thread.
  TV_TRY(c.execute("UPDATE outreach SET bounced_at=?2, updated_at=?2 WHERE thread_key=?1",
                   {thread_key, now}));
  TV_TRY(cancel_thread_followups(c, thread_key, kReasonBounced));
  return {};
}

Result<std::optional<int64_t>> read_outreach_price(Conn& c, const std::string& thread_key) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT price FROM outreach WHERE thread_key=?1"));
  st.bind(1, thread_key);
  TV_ASSIGN(bool row, st.step());
  // An untracked thread and a tracked one with a NULL price both answer none.
  if (!row) return std::optional<int64_t>();
  RowReader r(st);
  TV_ASSIGN(std::optional<int64_t> price, r.strict_opt_i64());
  TV_TRY(r.done());
  return price;
}

Status write_outreach_price(Conn& c, const std::string& thread_key, std::optional<int64_t> price,
                            int64_t now) {
  TV_ASSIGN(Stmt upd, c.prepare("UPDATE outreach SET price=?2, updated_at=?3 WHERE thread_key=?1"));
  upd.bind(1, thread_key);
  // Binding NULL for none clears a stored price. An untracked thread updates no row and is not
  // reported as an error.
  if (price) upd.bind(2, *price);
  else upd.bind(2, nullptr);
  upd.bind(3, now);
  TV_TRY(upd.step());
  return {};
}

Status delete_outreach(Conn& c, const std::string& thread_key) {
  TV_TRY(c.execute("DELETE FROM outreach WHERE thread_key=?1", {thread_key}));
  return {};
}

}  // namespace tv
