#pragma once
// The outreach list: every tracked thread with what follows from its mail and
// its follow-up queue.  Read by the command list_outreach, the counts command
// (followup_due = entries with needs_followup) and the team statistics upload.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

struct OutreachListItem {
  std::string thread_key;
  int64_t account_id = 0;
  std::string contact_email;
  std::string contact_name;
  std::string status;
  std::string campaign;
  int64_t followup_days = 0;
  std::string notes;
  bool auto_followup = false;
  std::optional<int64_t> bounced_at;
  std::string subject;  // the thread's oldest subject; "" without messages
  std::optional<int64_t> last_message_id;
  std::optional<int64_t> last_out;  // newest "sent" mail
  std::optional<int64_t> last_in;   // newest real reply
  std::optional<int64_t> followup_due_at;  // manual reminder
  bool needs_followup = false;
  int64_t updated_at = 0;
  std::optional<int64_t> auto_next_at;    // newest open follow-up (highest id)
  std::optional<int64_t> auto_next_step;
  bool auto_failed = false;
  std::optional<int64_t> price;

  bool operator==(const OutreachListItem&) const = default;
};

// The list statement (no parameters), newest change first.
extern const char* const kOutreachListQuery;

// Every entry in query order; `now_unix()` is read once for the whole list.
// The caller holds the database lock.
Result<std::vector<OutreachListItem>> list_outreach_rows(Conn& c);
// One row of kOutreachListQuery; `now` decides needs_followup.
Result<OutreachListItem> read_outreach_list_item(const Stmt& st, int64_t now);

// Answers how many records without automatic follow-up have a manual
// reminder due at `now`: the list's own statement and row reader decide, so
// the number is the one the list gives, without building the whole list.
Result<int64_t> count_due_followups(Conn& c, int64_t now);

// The 21 keys in their fixed order, absent values as null.
ojson outreach_list_item_to_json(const OutreachListItem& item);
ojson outreach_list_to_json(const std::vector<OutreachListItem>& items);

}  // namespace tv
