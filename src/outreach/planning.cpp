#include "outreach/planning.h"

#include <algorithm>
#include <vector>

#include "outreach/followups.h"
#include "outreach/outreach.h"
#include "outreach/sequence_settings.h"

namespace tv {

namespace {

struct OpenRow {
  int64_t id;
  int64_t step;
  std::string status;
};

Result<std::vector<OpenRow>> open_rows(Conn& c, const std::string& thread_key) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT id, step, status FROM followups WHERE thread_key=?1 AND "
                               "status IN ('queued','sending')"));
  st.bind(1, thread_key);
  std::vector<OpenRow> rows;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    OpenRow r;
    RowReader row(st);
    TV_ASSIGN(r.id, row.strict_i64());
    TV_ASSIGN(r.step, row.strict_i64());
    TV_ASSIGN(r.status, row.strict_text());
    TV_TRY(row.done());
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

Status replan_followups(Conn& c, const std::string& thread_key, int64_t now,
                        const std::string& reason) {
  TV_ASSIGN(auto rec, read_outreach(c, thread_key));
  if (!rec) return {};
  const std::optional<int64_t> wanted = next_followup_step(*rec);

  // The rows are read in full before any is changed: the statement must not
  // be stepped while the cancellations write to the same table.
  TV_ASSIGN(auto rows, open_rows(c, thread_key));
  bool present = false;
  for (const auto& r : rows) {
    if (wanted && r.step == *wanted) {
      present = true;  // queued or being sent: left exactly as it is
    } else if (r.status == "queued") {
      TV_TRY(cancel_followup(c, r.id, reason));
    }
    // A "sending" row of another step belongs to the outbox worker.
  }
  if (!wanted || present) return {};

  TV_ASSIGN(ThreadActivity act, thread_activity(c, thread_key));
  if (act.last_sent && act.last_inbound && *act.last_inbound > *act.last_sent) return {};

  const Settings s = read_sequence_settings(c);
  const int64_t days = *wanted == 1 ? s.fu1_days : s.fu2_days;
  const int64_t base = act.last_sent.value_or(now);
  const int64_t earliest = std::max(now, sat::add(base, sat::mul(days, 86400)));
  const int64_t due = next_send_slot(earliest, s);

  TV_TRY(c.execute(
      "INSERT INTO followups(thread_key, account_id, step, status, due_at, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, 'queued', ?4, ?5, ?5)",
      {thread_key, rec->account_id, *wanted, due, now}));
  return {};
}

}  // namespace tv
