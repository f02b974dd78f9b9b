/*
 * Reads and changes rows of the followups table. A claim moves a row from queued to sending, a
 * send ends in sent or failed, cancelling takes queued or failed rows, and an edit or a forced
 * send puts them back to queued. Most changes name their starting statuses in the WHERE clause, so
 * rows in any other status are left alone, and the Result<bool> variants report whether a row
 * moved. Every read goes through one base query joined with the thread's outreach row, and those
 * rows turn into JSON.
 */
#include "outreach/followups.h"

#include "core/settings.h"

namespace tv {

// The select list order is the read order of read_followup_row; callers append a suffix right
// after f.thread_key, so it must begin with its own space.
const char* const kFollowupBaseQuery =
    "SELECT f.id, f.thread_key, f.account_id, f.step, f.status, f.due_at, f.force_now, "
    "f.subject, f.body, f.reason, f.sent_at, f.updated_at,\n"
    "        o.contact_email, o.contact_name, o.campaign, o.first_subject, o.last_message_id\n"
    "     FROM followups f JOIN outreach_threads o ON o.thread_key = f.thread_key";

Result<FollowupRow> read_followup_row(const Stmt& st) {
  FollowupRow f;
  RowReader r(st);
  TV_ASSIGN(f.id, r.strict_i64());
  TV_ASSIGN(f.thread_key, r.strict_text());
  TV_ASSIGN(f.account_id, r.strict_i64());
  TV_ASSIGN(f.step, r.strict_i64());
  TV_ASSIGN(f.status, r.strict_text());
  TV_ASSIGN(f.due_at, r.strict_i64());
  TV_ASSIGN(int64_t force, r.strict_i64());
  // Any nonzero stored value counts as forced.
  f.force_now = force != 0;
  TV_ASSIGN(f.subject, r.strict_text());
  TV_ASSIGN(f.body, r.strict_text());
  TV_ASSIGN(f.reason, r.strict_text());
  TV_ASSIGN(f.sent_at, r.strict_opt_i64());
  TV_ASSIGN(f.updated_at, r.strict_i64());
  TV_ASSIGN(f.contact_email, r.strict_text());
  TV_ASSIGN(f.contact_name, r.strict_text());
  TV_ASSIGN(f.campaign, r.strict_text());
  TV_ASSIGN(auto thread_subject, r.strict_opt_text());
  // first_subject may be NULL, which gives an empty subject.
  f.thread_subject = thread_subject.value_or("");
  TV_ASSIGN(f.last_message_id, r.strict_opt_i64());
  TV_TRY(r.done());
  return f;
}

Result<std::vector<FollowupRow>> query_followups(Conn& c, std::string_view suffix,
                                                 const std::vector<SqlValue>& params) {
  std::string sql = kFollowupBaseQuery;
  sql.append(suffix);
  TV_ASSIGN(Stmt st, c.prepare(sql));
  st.bind_all(params);
  std::vector<FollowupRow> rows;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    // A row that fails to read ends the query with that error, and the rows already read are
    // dropped.
    TV_ASSIGN(FollowupRow r, read_followup_row(st));
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::optional<FollowupRow>> load_followup(Conn& c, int64_t id) {
  TV_ASSIGN(auto rows, query_followups(c, kFollowupById, {id}));
  // No matching row gives an empty optional, not an error.
  if (rows.empty()) return std::optional<FollowupRow>();
  return std::optional<FollowupRow>(std::move(rows.front()));
}

Result<bool> cancel_followup(Conn& c, int64_t id, const std::string& reason) {
  TV_ASSIGN(int64_t n, c.execute("UPDATE followups SET status='cancelled', reason=?2, "
                                 "updated_at=?3 WHERE id=?1 AND status IN ('queued','failed')",
                                 {id, reason, now_unix()}));
  // True only when a queued or failed row was cancelled; a sending, sent or already cancelled row
  // stays as it is.
  return n > 0;
}

Status postpone_followup(Conn& c, int64_t id, int64_t due_at, const std::string& reason) {
  // Only a queued row moves; for any other status the call changes nothing and still succeeds.
  TV_TRY(c.execute(
      "UPDATE followups SET due_at=?2, reason=?3, updated_at=?4 WHERE id=?1 AND status='queued'",
      {id, due_at, reason, now_unix()}));
  return {};
}

Status set_followup_reason(Conn& c, int64_t id, const std::string& reason) {
  // Unlike the other changes, this one leaves updated_at as it was.
  TV_TRY(c.execute("UPDATE followups SET reason=?2 WHERE id=?1 AND status='queued'", {id, reason}));
  return {};
}

Status mark_followup_failed(Conn& c, int64_t id, const std::string& reason) {
  // No status condition: the row becomes failed from whatever status it has, and any forced send
  // is cleared.
  TV_TRY(c.execute(
      "UPDATE followups SET status='failed', reason=?2, updated_at=?3, force_now=0 WHERE id=?1",
      {id, reason, now_unix()}));
  return {};
}

Status mark_followup_sent(Conn& c, int64_t id) {
  // sent_at and updated_at take the same timestamp, and reason and force_now are cleared.
  TV_TRY(c.execute("UPDATE followups SET status='sent', reason='', sent_at=?2, updated_at=?2, "
                   "force_now=0 WHERE id=?1",
                   {id, now_unix()}));
  return {};
}

Result<bool> claim_followup(Conn& c, int64_t id, int64_t now) {
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE followups SET status='sending', updated_at=?2 WHERE id=?1 AND "
                      "status='queued'",
                      {id, now}));
  // The status condition makes the claim one-shot: once the row is sending, a second claim of the
  // same id changes nothing and returns false.
  return changed == 1;
}

Result<bool> fail_sending_followup(Conn& c, int64_t id, const std::string& reason) {
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE followups SET status='failed', reason=?2, updated_at=?3, force_now=0 "
                      "WHERE id=?1 AND status='sending'",
                      {id, reason, now_unix()}));
  return changed > 0;
}

Result<int64_t> fail_interrupted_followups(Conn& c) {
  // Every row still sending becomes failed, with a notice that the send was interrupted and the
  // Sent folder should be checked before resending; updated_at is kept, and the count of changed
  // rows is returned.
  return c.execute(
      "UPDATE followups SET status='failed', force_now=0, reason='Terputus saat mengirim. Cek "
      "folder Terkirim sebelum mengirim ulang.' WHERE status='sending'");
}

Result<int64_t> count_sending_followups(Conn& c) {
  return c.query_i64("SELECT COUNT(*) FROM followups WHERE status='sending'");
}

Result<bool> edit_open_followup(Conn& c, int64_t id, const std::string& subject,
                                const std::string& body, int64_t due_at, int64_t now) {
  // An edit requeues a failed row too, clearing its reason and any forced send.
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE followups SET subject=?2, body=?3, due_at=?4, status='queued', "
                      "reason='', force_now=0, updated_at=?5 WHERE id=?1 AND status IN "
                      "('queued','failed')",
                      {id, subject, body, due_at, now}));
  return changed > 0;
}

Result<bool> force_followup_now(Conn& c, int64_t id, int64_t now) {
  // due_at becomes now, so the row is due at once, and force_now is set.
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE followups SET status='queued', force_now=1, due_at=?2, reason='', "
                      "updated_at=?2 WHERE id=?1 AND status IN ('queued','failed')",
                      {id, now}));
  return changed > 0;
}

Result<FollowupTotals> count_followup_totals(Conn& c) {
  // Each comparison yields 0 or 1, so SUM counts the matching rows; COALESCE gives 0 on an empty
  // table, where SUM is NULL. The queued total includes rows being sent.
  TV_ASSIGN(Stmt st, c.prepare("SELECT COALESCE(SUM(status IN ('queued','sending')),0), "
                               "COALESCE(SUM(status='failed'),0) FROM followups"));
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  FollowupTotals t;
  RowReader r(st);
  TV_ASSIGN(t.queued, r.strict_i64());
  TV_ASSIGN(t.failed, r.strict_i64());
  TV_TRY(r.done());
  return t;
}

ojson followup_row_to_json(const FollowupRow& r) {
  ojson j = ojson::object();
  j["id"] = r.id;
  j["thread_key"] = r.thread_key;
  j["account_id"] = r.account_id;
  j["step"] = r.step;
  j["status"] = r.status;
  j["due_at"] = r.due_at;
  j["force_now"] = r.force_now;
  j["subject"] = r.subject;
  j["body"] = r.body;
  j["reason"] = r.reason;
  j["sent_at"] = or_null(r.sent_at);
  j["updated_at"] = r.updated_at;
  j["contact_email"] = r.contact_email;
  j["contact_name"] = r.contact_name;
  j["campaign"] = r.campaign;
  j["thread_subject"] = r.thread_subject;
  j["last_message_id"] = or_null(r.last_message_id);
  return j;
}

ojson write_followup_list(const std::vector<FollowupRow>& rows) {
  ojson out = ojson::array();
  // An empty list gives an empty JSON array.
  for (const auto& r : rows) out.push_back(followup_row_to_json(r));
  return out;
}

}  // namespace tv
