/*
 * Runs the follow-up page commands against the follow-up rows, each holding the state object's
 * database lock for its whole run. Listing binds a history cutoff into kListSuffix and formats the
 * rows; reading one composes it through compose_followup so the page shows what would be sent.
 * Editing, sending now and stopping hand the change to the outreach helpers and turn a zero result
 * from edit and send-now into the closed-row message.
 */
#include "send/followup_commands.h"

#include "core/settings.h"
#include "core/text.h"
#include "send/followup_compose.h"
#include "outreach/followups.h"
#include "outreach/outreach.h"
#include "outreach/sequence_settings.h"

namespace tv {

namespace {

// Finished rows stay on the list for this long after their last update.
constexpr int64_t kHistorySecs = 1209600;  // 14 days of finished rows
constexpr int64_t kPastGraceSecs = 60;

// Queued, sending and failed rows are always listed; others only when updated since the cutoff.
// Open rows sort failed, sending, queued, by due time ascending; finished rows sort on minus
// updated_at, so one updated at 300 comes before one updated at 200.
constexpr const char* kListSuffix =
    " WHERE f.status IN ('queued','sending','failed') OR f.updated_at >= ?1"
    " ORDER BY CASE f.status WHEN 'failed' THEN 0 WHEN 'sending' THEN 1 WHEN 'queued' THEN 2 ELSE 3 "
    "END, CASE WHEN f.status IN ('queued','sending','failed') THEN f.due_at ELSE -f.updated_at END";

}  // namespace

Result<ojson> list_followups(AppState& st) {
  auto c = st.db->lock();
  const int64_t now = now_unix();
  TV_ASSIGN(auto rows, query_followups(*c, kListSuffix, {now - kHistorySecs}));
  return write_followup_list(rows);
}

Result<ojson> get_followup(AppState& st, int64_t id) {
  auto c = st.db->lock();
  TV_ASSIGN(std::optional<FollowupRow> row, load_followup(*c, id));
  if (!row) return fail(kFollowupNotFound);
  // subject and body below come from the composed request; own_text is the row's body, or the
  // filled template without signature or quote.
  TV_ASSIGN(SendRequest req, compose_followup(*c, *row));
  std::string own_text;
  if (!trim_ascii(row->body).empty()) {
    own_text = row->body;
  } else {
    const Settings s = read_sequence_settings(*c);
    own_text = fill_placeholders(followup_template_body(*c, s, row->step), row->contact_email,
                                 row->contact_name);
  }
  // Custom when either the subject or the body has been set on the row.
  const bool custom = !trim_ascii(row->body).empty() || !trim_ascii(row->subject).empty();
  ojson out = ojson::object();
  out["row"] = followup_row_to_json(*row);
  out["subject"] = req.subject;
  out["body"] = req.body;
  out["own_text"] = own_text;
  out["custom"] = custom;
  return out;
}

Status edit_followup(AppState& st, int64_t id, const std::string& subject, const std::string& body,
                     int64_t due_at) {
  // Checked before the lock with a grace of 60 seconds: with now at 1000, 940 passes and 939 is
  // refused.
  if (due_at < now_unix() - kPastGraceSecs) return fail(kFollowupTimePassed);
  auto c = st.db->lock();
  const Settings s = read_sequence_settings(*c);
  // The stored time is next_window_start's result for the requested time under the sequence
  // settings, not the requested time itself.
  const int64_t moved = next_window_start(due_at, s);
  // The subject is trimmed at both ends, the body only at its end, so the body's leading
  // indentation survives.
  TV_ASSIGN(bool changed, edit_open_followup(*c, id, std::string(trim_ascii(subject)),
                                             std::string(trim_ascii_end(body)), moved, now_unix()));
  if (!changed) return fail(kFollowupClosed);
  return {};
}

Status followup_send_now(AppState& st, int64_t id) {
  auto c = st.db->lock();
  TV_ASSIGN(bool changed, force_followup_now(*c, id, now_unix()));
  if (!changed) return fail(kFollowupClosed);
  return {};
}

Status stop_followup(AppState& st, int64_t id) {
  auto c = st.db->lock();
  TV_ASSIGN(std::optional<FollowupRow> row, load_followup(*c, id));
  if (!row) return fail(kFollowupNotFound);
  // Stops by thread key, so the whole thread's automatic follow-up ends, not only this row.
  TV_TRY(stop_auto_followup(*c, row->thread_key, now_unix()));
  return {};
}

}  // namespace tv
