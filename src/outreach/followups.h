#pragma once
// The follow-up queue: one row per planned automatic follow-up, read through
// one base query joined with the thread's outreach record, and changed by
// single-row updates whose state conditions keep a stale decision from
// touching a row that another caller has meanwhile claimed or finished.
//
// Every function taking a Conn expects the caller to hold the database lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

struct FollowupRow {
  int64_t id = 0;
  std::string thread_key;
  int64_t account_id = 0;
  int64_t step = 1;
  std::string status;
  int64_t due_at = 0;
  bool force_now = false;
  std::string subject;
  std::string body;
  std::string reason;
  std::optional<int64_t> sent_at;
  int64_t updated_at = 0;
  std::string contact_email;
  std::string contact_name;
  std::string campaign;
  std::string thread_subject;              // "" when the thread has no message
  std::optional<int64_t> last_message_id;  // none when the thread has no message

  bool operator==(const FollowupRow&) const = default;
};

// The base query; every reader appends one suffix.
extern const char* const kFollowupBaseQuery;
inline constexpr const char* kFollowupById = " WHERE f.id=?1";
inline constexpr const char* kFollowupByThread = " WHERE f.thread_key=?1 ORDER BY f.id";
// The outbox worker's due rows (parameter: the current time); forced rows first.
inline constexpr const char* kFollowupDue =
    " WHERE f.status='queued' AND f.due_at <= ?1 ORDER BY f.force_now DESC, f.due_at, f.id";

// Maps one row of the base query; a column of an unexpected type fails.
Result<FollowupRow> read_followup_row(const Stmt& st);
// Runs the base query with the suffix; the rows in query order.
Result<std::vector<FollowupRow>> query_followups(Conn& c, std::string_view suffix,
                                                 const std::vector<SqlValue>& params);
// The row with this id; none when absent or when its outreach record is gone.
Result<std::optional<FollowupRow>> load_followup(Conn& c, int64_t id);

// "queued"/"failed" -> "cancelled"; true when a row changed.
Result<bool> cancel_followup(Conn& c, int64_t id, const std::string& reason);
// A "queued" row gets a new due time and reason.
Status postpone_followup(Conn& c, int64_t id, int64_t due_at, const std::string& reason);
// A "queued" row gets a new reason; updated_at stays.
Status set_followup_reason(Conn& c, int64_t id, const std::string& reason);
// Whatever its state: "failed" with the reason, force_now cleared.
Status mark_followup_failed(Conn& c, int64_t id, const std::string& reason);
// Whatever its state: "sent", reason emptied, sent_at = updated_at = now.
Status mark_followup_sent(Conn& c, int64_t id);

// "queued" -> "sending" for the send that follows; false when the row was
// no longer queued (edited, stopped or claimed meanwhile).
Result<bool> claim_followup(Conn& c, int64_t id, int64_t now);
// "sending" -> "failed" with the reason, force_now cleared; false when the
// row was not "sending".
Result<bool> fail_sending_followup(Conn& c, int64_t id, const std::string& reason);
// Rows left "sending" by a process that ended mid-send become "failed" and
// are never sent again by themselves; answers how many.
Result<int64_t> fail_interrupted_followups(Conn& c);
Result<int64_t> count_sending_followups(Conn& c);
// New texts and due time for a "queued" or "failed" row, queued again;
// false when the row is sending, finished or gone.
Result<bool> edit_open_followup(Conn& c, int64_t id, const std::string& subject,
                                const std::string& body, int64_t due_at, int64_t now);
// A "queued" or "failed" row is queued for now, outside the window and the
// daily cap; false when the row is sending, finished or gone.
Result<bool> force_followup_now(Conn& c, int64_t id, int64_t now);

// Rows waiting or being sent, and failed rows.
struct FollowupTotals {
  int64_t queued = 0;
  int64_t failed = 0;
};
Result<FollowupTotals> count_followup_totals(Conn& c);

// The seventeen keys in their fixed order.
ojson followup_row_to_json(const FollowupRow& r);
// A JSON array of the rows in list order ("[]" when empty).
ojson write_followup_list(const std::vector<FollowupRow>& rows);

}  // namespace tv
