#pragma once
// The statistics upload of team mode: a full snapshot of the member's
// outreach (one TeamProspect per tracked thread, daily counts of the last
// 40 days) sent with the action "team_sync" while the stored team is
// active; and the timer that runs it every 10 minutes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "outreach/outreach_list.h"
#include "team/maker_http.h"

namespace tv {

struct TeamProspect {
  std::string key;  // 40 hex digits of the SHA-256 of the thread key
  std::string contact_email;
  std::string contact_name;
  std::string campaign;
  std::string subject;
  std::string status;
  std::optional<int64_t> price;
  bool auto_followup = false;
  bool bounced = false;
  std::optional<int64_t> first_out;
  std::optional<int64_t> last_out;
  std::optional<int64_t> last_in;
  std::optional<int64_t> followup_due;
  bool needs_followup = false;
  int64_t updated_at = 0;
};

struct TeamDay {
  std::string day;  // local date, "YYYY-MM-DD"
  int64_t outreach = 0;
  int64_t followups = 0;
  int64_t replies = 0;
  int64_t deals = 0;

  bool operator==(const TeamDay&) const = default;
};

// The daily statement; ?1 is the start of the 40-day window (Unix seconds).
extern const char* const kTeamDailyQuery;
// The first mail of a thread in the folder kind "sent".
extern const char* const kTeamFirstSentQuery;

// The first 40 hex digits of the SHA-256 of the thread key's bytes.
std::string team_prospect_key(std::string_view thread_key);

// One prospect from an outreach list item and its first sent mail.
TeamProspect team_prospect(const OutreachListItem& item, std::optional<int64_t> first_out);

json team_prospect_to_json(const TeamProspect& p);
json team_day_to_json(const TeamDay& d);

// The rows of the daily statement; the first unreadable row ends the
// collection with its error.
Result<std::vector<TeamDay>> collect_team_days(Stmt& st);

// The body of "team_sync" at `now`: {"daily": [...], "prospects": [...]}.
// The caller holds the database lock.
Result<json> build_team_upload(Conn& c, int64_t now);

// One upload: true when accepted, false when no active team was stored
// (nothing sent) or the service turned it down after the team stopped
// being active; else the error text.
Result<bool> team_sync(AppState& st, const MakerService& svc);

// The action that refreshes an inactive stored team; its reply carries the
// member's current team.
inline constexpr const char* kTeamStatusAction = "team_status";

// How the timer waits: `sleep` waits the given time, and the timer goes on
// while `running` says so (both replaced by tests).
struct TimerPacing {
  std::function<void(std::chrono::seconds)> sleep;
  std::function<bool()> running;
  std::chrono::seconds first_delay{4};
  std::chrono::seconds period{600};
};

// The statistics timer: waits first_delay, then, while running: uploads
// when a team is stored (the outcome ignored) and waits period.
void team_stats_timer(const std::shared_ptr<AppState>& st, const MakerService& svc,
                      const TimerPacing& pacing);
// The timer of the program, for the life of the process.
void run_team_stats_timer(std::shared_ptr<AppState> st);

}  // namespace tv
