/*
 * Keeps drafts in the drafts table and moves them through the statuses draft, scheduled, sending
 * and failed. Most updates put the expected status in their WHERE clause and judge success from
 * the number of rows changed, so under the database lock a claim decides which caller owns a send
 * and a draft marked sending is left unchanged by those updates. Functions taking a Conn expect
 * the caller to hold the lock; those taking a Db take it themselves. Rows are read through
 * select_drafts and read_draft_row, which depend on the column order of kDraftColumns.
 */
#include "send/drafts.h"

#include "core/settings.h"
#include "send/mime.h"

namespace tv {

namespace {

constexpr const char* kSchedulePast = "Waktu kirim sudah lewat. Pilih waktu di masa depan.";
constexpr const char* kDraftMissing = "Draf tidak ditemukan.";
constexpr const char* kNoRecipient = "Isi penerima dulu sebelum menjadwalkan.";
constexpr const char* kDraftSending = "Draf sedang dikirim, tidak bisa dijadwalkan ulang.";

// Every row query goes through here so the selected columns always come in kDraftColumns order.
std::string select_drafts(std::string_view tail) {
  return fmt::format("SELECT {} FROM drafts {}", kDraftColumns, tail);
}

}  // namespace

// The reads must follow kDraftColumns order exactly; a failure on any column fails the whole row.
Result<Draft> read_draft_row(const Stmt& st) {
  Draft d;
  RowReader r(st);
  TV_ASSIGN(d.id, r.strict_i64());
  TV_ASSIGN(d.account_id, r.strict_i64());
  TV_ASSIGN(d.payload, r.strict_text());
  TV_ASSIGN(d.subject, r.strict_text());
  TV_ASSIGN(d.to_addrs, r.strict_text());
  TV_ASSIGN(d.status, r.strict_text());
  TV_ASSIGN(d.scheduled_at, r.strict_opt_i64());
  TV_ASSIGN(d.last_error, r.strict_text());
  TV_ASSIGN(d.server_message_id, r.strict_text());
  TV_ASSIGN(d.updated_at, r.strict_i64());
  TV_TRY(r.done());
  return d;
}

ojson serialize_draft(const Draft& d) {
  ojson o = ojson::object();
  o["id"] = d.id;
  o["account_id"] = d.account_id;
  o["payload"] = d.payload;
  o["subject"] = d.subject;
  o["to_addrs"] = d.to_addrs;
  o["status"] = d.status;
  // An unscheduled draft serializes scheduled_at as JSON null.
  o["scheduled_at"] = or_null(d.scheduled_at);
  o["last_error"] = d.last_error;
  o["server_message_id"] = d.server_message_id;
  o["updated_at"] = d.updated_at;
  return o;
}

Result<DraftPayload> read_draft_payload(std::string_view text) {
  TV_ASSIGN(json v, parse_json_strict(text));
  if (!v.is_object())
    return failf("invalid type: {}, expected struct DraftPayload", describe_json(v));
  DraftPayload p;
  auto req = v.find("req");
  if (req != v.end()) {
    // A discarded value under a key is treated as that key appearing twice in the text.
    if (req->is_discarded()) return fail("duplicate field `req`");
    TV_ASSIGN(p.req, send_request_from_json(*req));
  }
  if (auto mode = v.find("mode"); mode != v.end()) {
    if (mode->is_discarded()) return fail("duplicate field `mode`");
    // A null mode is treated the same as an absent one.
    if (!mode->is_null()) {
      TV_ASSIGN(std::string m, json_to_string(*mode));
      p.mode = std::move(m);
    }
  }
  // Checked after mode, so a mode of the wrong type is reported ahead of a missing req.
  if (req == v.end()) return fail("missing field `req`");
  return p;
}

Result<std::optional<Draft>> load_draft(Conn& c, int64_t id) {
  TV_ASSIGN(Stmt st, c.prepare(select_drafts("WHERE id=?1")));
  st.bind(1, id);
  TV_ASSIGN(bool row, st.step());
  // A missing row is an empty optional, not an error.
  if (!row) return std::optional<Draft>();
  TV_ASSIGN(Draft d, read_draft_row(st));
  return std::optional<Draft>(std::move(d));
}

Result<int64_t> upsert_draft(Conn& c, std::optional<int64_t> id, int64_t account_id,
                             const std::string& payload, const std::string& subject,
                             const std::string& to) {
  const int64_t now = now_unix();
  if (id) {
    TV_ASSIGN(int64_t changed,
              c.execute("UPDATE drafts SET account_id=?2, payload=?3, subject=?4, to_addrs=?5, "
                        "status='draft', scheduled_at=NULL, last_error='', updated_at=?6 "
                        "WHERE id=?1 AND status != 'sending'",
                        {*id, account_id, payload, subject, to, now}));
    // The row existed and was not being sent, so it now holds the new content.
    if (changed > 0) return *id;
    // No row changed: either the id does not exist or the row is being sent; the count tells the
    // two apart.
    TV_ASSIGN(Stmt st, c.prepare("SELECT COUNT(*) FROM drafts WHERE id=?1"));
    st.bind(1, *id);
    TV_ASSIGN(bool row, st.step());
    if (row) {
      RowReader r(st);
      TV_ASSIGN(int64_t n, r.strict_i64());
      TV_TRY(r.done());
      // The row is being sent: the save is dropped, the id stays.
      if (n > 0) return *id;
    }
  }
  // Reached with no id, or with an id that has no row: a fresh row is inserted and the given id is
  // not reused, so a deleted draft 7 comes back under a new id.
  TV_TRY(c.execute(
      "INSERT INTO drafts(account_id, payload, subject, to_addrs, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 'draft', ?5, ?5)",
      {account_id, payload, subject, to, now}));
  return c.last_insert_rowid();
}

// The row is loaded before the delete so the caller gets its content; a row being sent is returned
// but stays in the table, and a missing row gives an empty optional.
Result<std::optional<Draft>> delete_sent_draft(Conn& c, int64_t id) {
  TV_ASSIGN(std::optional<Draft> d, load_draft(c, id));
  TV_TRY(c.execute("DELETE FROM drafts WHERE id=?1 AND status != 'sending'", {id}));
  return d;
}

// The payload is parsed before the lock is taken; account id, subject and recipients are copied
// from its request into their own columns while the full text is stored as given.
Result<int64_t> save_draft(Db& db, std::optional<int64_t> id, const std::string& payload) {
  auto p = read_draft_payload(payload);
  if (!p) return failf("Draf tidak valid: {}", p.error());
  auto lock = db.lock();
  return upsert_draft(*lock, id, p->req.account_id, payload, p->req.subject, p->req.to);
}

Result<ojson> list_drafts(Db& db) {
  auto lock = db.lock();
  // Failed drafts come first, then scheduled and sending ones together, then plain drafts; within
  // a group the order is by scheduled time, or by update time when there is none, oldest first.
  TV_ASSIGN(Stmt st, lock->prepare(select_drafts(
                         "ORDER BY CASE status WHEN 'failed' THEN 0 WHEN 'scheduled' THEN 1 "
                         "WHEN 'sending' THEN 1 ELSE 2 END, COALESCE(scheduled_at, updated_at) ASC")));
  ojson out = ojson::array();
  while (true) {
    TV_ASSIGN(bool row, st.step());
    if (!row) break;
    TV_ASSIGN(Draft d, read_draft_row(st));
    out.push_back(serialize_draft(d));
  }
  return out;
}

Result<ojson> get_draft(Db& db, int64_t id) {
  auto lock = db.lock();
  TV_ASSIGN(std::optional<Draft> d, load_draft(*lock, id));
  // An unknown id answers JSON null rather than an error.
  return d ? serialize_draft(*d) : ojson(nullptr);
}

Result<ScheduledDraft> mark_draft_scheduled(Conn& c, int64_t id, int64_t at, int64_t now) {
  // One minute of grace: with now at 1000, a time of 940 is accepted and 939 refused.
  if (at < now - 60) return fail(kSchedulePast);
  ScheduledDraft out;
  TV_ASSIGN(std::optional<Draft> found, load_draft(c, id));
  if (!found) return fail(kDraftMissing);
  out.draft = std::move(*found);
  TV_ASSIGN(DraftPayload p, read_draft_payload(out.draft.payload));
  // The recipient test reads the payload's request, not the to_addrs column.
  if (split_address_list(p.req.to).empty()) return fail(kNoRecipient);
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE drafts SET status='scheduled', scheduled_at=?2, last_error='', "
                      "updated_at=?3 WHERE id=?1 AND status != 'sending'",
                      {id, at, now}));
  // The row was found under this same lock hold, so zero rows changed means it is being sent.
  if (changed == 0) return fail(kDraftSending);
  // Cleared in the same hold as the schedule: a save and a fresh server
  // copy arriving in between could otherwise lose their link.
  if (!out.draft.server_message_id.empty()) out.cleared = set_draft_server_message_id(c, id, "");
  return out;
}

// Claims from any state but sending, so a failed or plain draft can be sent directly.
Result<bool> claim_draft_for_sending(Conn& c, int64_t id) {
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE drafts SET status='sending' WHERE id=?1 AND status != 'sending'", {id}));
  return changed > 0;
}

Result<bool> claim_scheduled_draft(Conn& c, int64_t id) {
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE drafts SET status='sending' WHERE id=?1 AND status='scheduled'", {id}));
  // The id is the primary key, so one changed row is the only successful claim.
  return changed == 1;
}

Status return_sending_draft(Conn& c, int64_t id, const std::string& status) {
  // Does nothing when the row is no longer sending, which makes giving a claim back twice
  // harmless.
  TV_TRY(c.execute("UPDATE drafts SET status=?2 WHERE id=?1 AND status='sending'", {id, status}));
  return {};
}

Result<bool> fail_sending_draft(Conn& c, int64_t id, const std::string& error, int64_t now) {
  TV_ASSIGN(int64_t changed, c.execute("UPDATE drafts SET status='failed', last_error=?2, updated_at=?3 "
                                       "WHERE id=?1 AND status='sending'",
                                       {id, error, now}));
  // False tells the caller the row had already left sending, so its failure was not recorded.
  return changed > 0;
}

Status mark_draft_failed(Conn& c, int64_t id, const std::string& error, int64_t now) {
  // No status condition: this overwrites even a row that is being sent.
  TV_TRY(c.execute("UPDATE drafts SET status='failed', last_error=?2, updated_at=?3 WHERE id=?1",
                   {id, error, now}));
  return {};
}

Status delete_sending_draft(Conn& c, int64_t id) {
  TV_TRY(c.execute("DELETE FROM drafts WHERE id=?1 AND status='sending'", {id}));
  return {};
}

Status delete_draft_row(Conn& c, int64_t id) {
  TV_TRY(c.execute("DELETE FROM drafts WHERE id=?1", {id}));
  return {};
}

Status fail_missed_drafts(Conn& c, int64_t before) {
  // The cutoff comes from the caller; updated_at is left as it was.
  TV_TRY(c.execute("UPDATE drafts SET status='failed', last_error='Terlewat: Tarvelo tidak berjalan "
                   "pada jadwalnya (lebih dari 12 jam lalu). Kirim sekarang atau jadwalkan ulang.' "
                   "WHERE status='scheduled' AND scheduled_at < ?1",
                   {before}));
  return {};
}

Result<std::vector<int64_t>> due_scheduled_drafts(Conn& c, int64_t now) {
  // Due means scheduled at or before now, so a draft scheduled exactly at now is included.
  TV_ASSIGN(Stmt st, c.prepare("SELECT id FROM drafts WHERE status='scheduled' AND scheduled_at <= ?1 "
                               "ORDER BY scheduled_at"));
  st.bind(1, now);
  std::vector<int64_t> due;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    RowReader r(st);
    TV_ASSIGN(int64_t id, r.strict_i64());
    TV_TRY(r.done());
    due.push_back(id);
  }
  return due;
}

Result<int64_t> fail_interrupted_drafts(Conn& c) {
  // Answers the number of rows changed, which is how many sends were cut off.
  return c.execute(
      "UPDATE drafts SET status='failed', last_error='Terputus saat mengirim. Cek folder Terkirim "
      "sebelum mengirim ulang.' WHERE status='sending'");
}

Result<int64_t> count_sending_drafts(Conn& c) {
  return c.query_i64("SELECT COUNT(*) FROM drafts WHERE status='sending'");
}

Status set_draft_server_message_id(Conn& c, int64_t draft_id, const std::string& message_id) {
  // Unconditional, unlike link_draft_copy, so it also clears or sets the link on scheduled or
  // sending rows.
  TV_TRY(c.execute("UPDATE drafts SET server_message_id=?2 WHERE id=?1", {draft_id, message_id}));
  return {};
}

Result<bool> link_draft_copy(Conn& c, int64_t draft_id, const std::string& previous_id,
                             const std::string& message_id) {
  // A compare-and-set: linked to A, replacing A with B succeeds; if C was linked meanwhile, no row
  // matches and false comes back.
  TV_ASSIGN(int64_t changed,
            c.execute("UPDATE drafts SET server_message_id=?2 WHERE id=?1 AND status='draft' "
                      "AND server_message_id=?3",
                      {draft_id, message_id, previous_id}));
  return changed > 0;
}

Status unschedule_draft(Db& db, int64_t id) {
  auto lock = db.lock();
  // Only scheduled or failed rows go back to draft; other statuses are left alone and no error is
  // raised when nothing matches.
  TV_TRY(lock->execute("UPDATE drafts SET status='draft', scheduled_at=NULL, last_error='' "
                       "WHERE id=?1 AND status IN ('scheduled','failed')",
                       {id}));
  return {};
}

}  // namespace tv
