#include "outreach/followups.h"

#include "core/settings.h"

namespace tv {

const char* const kFollowupBaseQuery =
    "SELECT f.id, f.thread_key, f.account_id, f.step, f.status, f.due_at, f.force_now, "
    "f.subject, f.body, f.reason, f.sent_at, f.updated_at,\n"
    "        o.contact_email, o.contact_name, o.campaign,\n"
    "        (SELECT subject FROM messages m WHERE m.thread_key=f.thread_key ORDER BY date ASC "
    "LIMIT 1),\n"
    "        (SELECT id FROM messages m WHERE m.thread_key=f.thread_key ORDER BY date DESC "
    "LIMIT 1)\n"
    "     FROM followups f JOIN outreach o ON o.thread_key = f.thread_key";

Result<FollowupRow> read_followup_row(const Stmt& st) {
  FollowupRow r;
  TV_ASSIGN(r.id, st.get_i64(0));
  TV_ASSIGN(r.thread_key, st.get_text(1));
  TV_ASSIGN(r.account_id, st.get_i64(2));
  TV_ASSIGN(r.step, st.get_i64(3));
  TV_ASSIGN(r.status, st.get_text(4));
  TV_ASSIGN(r.due_at, st.get_i64(5));
  TV_ASSIGN(int64_t force, st.get_i64(6));
  r.force_now = force != 0;
  TV_ASSIGN(r.subject, st.get_text(7));
  TV_ASSIGN(r.body, st.get_text(8));
  TV_ASSIGN(r.reason, st.get_text(9));
  TV_ASSIGN(r.sent_at, st.get_opt_i64(10));
  TV_ASSIGN(r.updated_at, st.get_i64(11));
  TV_ASSIGN(r.contact_email, st.get_text(12));
  TV_ASSIGN(r.contact_name, st.get_text(13));
  TV_ASSIGN(r.campaign, st.get_text(14));
  TV_ASSIGN(auto thread_subject, st.get_opt_text(15));
  r.thread_subject = thread_subject.value_or("");
  TV_ASSIGN(r.last_message_id, st.get_opt_i64(16));
  return r;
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
    TV_ASSIGN(FollowupRow r, read_followup_row(st));
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::optional<FollowupRow>> load_followup(Conn& c, int64_t id) {
  TV_ASSIGN(auto rows, query_followups(c, kFollowupById, {id}));
  if (rows.empty()) return std::optional<FollowupRow>();
  return std::optional<FollowupRow>(std::move(rows.front()));
}

Result<bool> cancel_followup(Conn& c, int64_t id, const std::string& reason) {
  TV_ASSIGN(int64_t n, c.execute("UPDATE followups SET status='cancelled', reason=?2, "
                                 "updated_at=?3 WHERE id=?1 AND status IN ('queued','failed')",
                                 {id, reason, now_unix()}));
  return n > 0;
}

Status postpone_followup(Conn& c, int64_t id, int64_t due_at, const std::string& reason) {
  TV_TRY(c.execute(
      "UPDATE followups SET due_at=?2, reason=?3, updated_at=?4 WHERE id=?1 AND status='queued'",
      {id, due_at, reason, now_unix()}));
  return {};
}

Status set_followup_reason(Conn& c, int64_t id, const std::string& reason) {
  TV_TRY(c.execute("UPDATE followups SET reason=?2 WHERE id=?1 AND status='queued'", {id, reason}));
  return {};
}

Status mark_followup_failed(Conn& c, int64_t id, const std::string& reason) {
  TV_TRY(c.execute(
      "UPDATE followups SET status='failed', reason=?2, updated_at=?3, force_now=0 WHERE id=?1",
      {id, reason, now_unix()}));
  return {};
}

Status mark_followup_sent(Conn& c, int64_t id) {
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
  return c.execute(
      "UPDATE followups SET status='failed', force_now=0, reason='Terputus saat mengirim. Cek "
      "folder Terkirim sebelum mengirim ulang.' WHERE status='sending'");
}

Result<int64_t> count_sending_followups(Conn& c) {
  return c.query_i64("SELECT COUNT(*) FROM followups WHERE status='sending'");
}

Result<bool> edit_open_followup(Conn& c, int64_t id, const std::string& subject,
                                const std::string& body, int64_t due_at, int64_t now) {
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE followups SET subject=?2, body=?3, due_at=?4, status='queued', "
                      "reason='', force_now=0, updated_at=?5 WHERE id=?1 AND status IN "
                      "('queued','failed')",
                      {id, subject, body, due_at, now}));
  return changed > 0;
}

Result<bool> force_followup_now(Conn& c, int64_t id, int64_t now) {
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE followups SET status='queued', force_now=1, due_at=?2, reason='', "
                      "updated_at=?2 WHERE id=?1 AND status IN ('queued','failed')",
                      {id, now}));
  return changed > 0;
}

Result<FollowupTotals> count_followup_totals(Conn& c) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT COALESCE(SUM(status IN ('queued','sending')),0), "
                               "COALESCE(SUM(status='failed'),0) FROM followups"));
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  FollowupTotals t;
  TV_ASSIGN(t.queued, st.get_i64(0));
  TV_ASSIGN(t.failed, st.get_i64(1));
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
  for (const auto& r : rows) out.push_back(followup_row_to_json(r));
  return out;
}

}  // namespace tv
