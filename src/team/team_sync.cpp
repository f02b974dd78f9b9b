/*
 * Builds and sends the team statistics upload. build_team_upload runs with the database lock held.
 * It turns each outreach row into a prospect record keyed by a truncated hash of its thread key,
 * and runs the daily statement over the last 40 days. team_sync sends that body as "team_sync"
 * only while the stored team is active; when the stored team is inactive, it first sends the
 * status action and reads the team again. The statistics timer calls team_sync after a first delay
 * and then once per period, and ignores its outcome.
 */
#include "team/team_sync.h"

#include <sodium.h>

#include <thread>

#include "core/encoding.h"
#include "core/guard.h"
#include "core/settings.h"
#include "team/api_client.h"
#include "team/team_record.h"

namespace tv {

// Counts events per local day for threads listed in outreach. In "sent", each sent message is one
// row that carries its thread's earliest sent date; a row whose date equals that date counts as
// outreach, and any later one as a follow-up. Replies count messages in reply_messages whose
// sender matches none of the accounts. Deals count outreach rows in status 'deal', by their
// updated_at. Example: sent mails of one thread on days 1 and 3 give day 1 outreach 1 and day 3
// followups 1.
const char* const kTeamDailyQuery =
    "WITH sent AS (\n"
    "SELECT m.thread_key, m.date, MIN(m.date) OVER (PARTITION BY m.thread_key) AS first\n"
    "FROM messages m JOIN outreach o ON o.thread_key = m.thread_key\n"
    "WHERE m.folder = 'sent' GROUP BY m.thread_key, m.message_id\n"
    "),\n"
    "ev AS (\n"
    "SELECT date(date, 'unixepoch', 'localtime') AS d, CASE WHEN date = first THEN 1 ELSE 0 END "
    "AS o, CASE WHEN date = first THEN 0 ELSE 1 END AS f, 0 AS r, 0 AS dl FROM sent\n"
    "UNION ALL\n"
    "SELECT date(m.date, 'unixepoch', 'localtime'), 0, 0, 1, 0 FROM reply_messages m JOIN "
    "outreach o ON o.thread_key = m.thread_key\n"
    "WHERE lower(m.from_addr) NOT IN (SELECT lower(email) FROM accounts) GROUP BY m.thread_key, "
    "m.message_id\n"
    "UNION ALL\n"
    "SELECT date(updated_at, 'unixepoch', 'localtime'), 0, 0, 0, 1 FROM outreach WHERE status = "
    "'deal'\n"
    ")\n"
    "SELECT d, SUM(o), SUM(f), SUM(r), SUM(dl) FROM ev WHERE d >= date(?1, 'unixepoch', "
    "'localtime') GROUP BY d ORDER BY d";

const char* const kTeamFirstSentQuery =
    "SELECT MIN(date) FROM messages WHERE thread_key=?1 AND folder='sent'";

namespace {

// The window of the daily rows: 40 days of 86400 s before now.
constexpr int64_t kDailyWindow = 3'456'000;

// A failed prepare, no row, or a failed read all give nullopt. One unreadable thread therefore
// leaves its first_out null instead of failing the whole upload.
std::optional<int64_t> first_sent(Conn& c, const std::string& thread_key) {
  auto st = c.prepare(kTeamFirstSentQuery);
  if (!st) return std::nullopt;
  st->bind(1, thread_key);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  RowReader r(*st);
  auto v = r.strict_opt_i64();
  return v ? *v : std::nullopt;
}

// The database is locked only for this read. A failed load counts the same as no stored team.
std::optional<Team> stored_team_or_none(AppState& st) {
  auto db = st.db->lock();
  auto t = load_stored_team(*db);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

std::string team_prospect_key(std::string_view thread_key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(thread_key.data()),
                     thread_key.size());
  // 20 of the 32 digest bytes give the 40 hex digits. The same thread key always gives the same
  // key.
  return hex_lower(std::span(digest, 20));
}

TeamProspect team_prospect(const OutreachListItem& item, std::optional<int64_t> first_out) {
  TeamProspect p;
  p.key = team_prospect_key(item.thread_key);
  p.contact_email = item.contact_email;
  p.contact_name = item.contact_name;
  p.campaign = item.campaign;
  p.subject = item.subject;
  p.status = item.status;
  p.price = item.price;
  p.auto_followup = item.auto_followup;
  p.bounced = item.bounced_at.has_value();
  p.first_out = first_out;
  p.last_out = item.last_out;
  p.last_in = item.last_in;
  // An explicit follow-up time wins. Only a failed automatic follow-up falls back to its next
  // attempt time; otherwise followup_due stays null.
  if (item.followup_due_at) p.followup_due = item.followup_due_at;
  else if (item.auto_failed && item.auto_next_at) p.followup_due = item.auto_next_at;
  // A failed automatic follow-up also marks the prospect as needing a follow-up.
  p.needs_followup = item.needs_followup || item.auto_failed;
  p.updated_at = item.updated_at;
  return p;
}

json team_prospect_to_json(const TeamProspect& p) {
  return json{{"key", p.key},
              {"contact_email", p.contact_email},
              {"contact_name", p.contact_name},
              {"campaign", p.campaign},
              {"subject", p.subject},
              {"status", p.status},
              {"price", or_null<json>(p.price)},
              {"auto_followup", p.auto_followup},
              {"bounced", p.bounced},
              {"first_out", or_null<json>(p.first_out)},
              {"last_out", or_null<json>(p.last_out)},
              {"last_in", or_null<json>(p.last_in)},
              {"followup_due", or_null<json>(p.followup_due)},
              {"needs_followup", p.needs_followup},
              {"updated_at", p.updated_at}};
}

json team_day_to_json(const TeamDay& d) {
  return json{{"day", d.day},
              {"outreach", d.outreach},
              {"followups", d.followups},
              {"replies", d.replies},
              {"deals", d.deals}};
}

Result<std::vector<TeamDay>> collect_team_days(Stmt& st) {
  // Columns are read in the order of the statement's SELECT: the day, then the four sums. The
  // first failing read ends collect_rows with that error.
  return collect_rows(st, [](RowReader& row) -> Result<TeamDay> {
    TeamDay d;
    TV_ASSIGN(d.day, row.strict_text());
    TV_ASSIGN(d.outreach, row.strict_i64());
    TV_ASSIGN(d.followups, row.strict_i64());
    TV_ASSIGN(d.replies, row.strict_i64());
    TV_ASSIGN(d.deals, row.strict_i64());
    return d;
  });
}

Result<json> build_team_upload(Conn& c, int64_t now) {
  TV_ASSIGN(auto items, list_outreach_rows(c));
  json prospects = json::array();
  for (const auto& item : items)
    prospects.push_back(team_prospect_to_json(team_prospect(item, first_sent(c, item.thread_key))));

  TV_ASSIGN(Stmt st, c.prepare(kTeamDailyQuery));
  // The window start is bound as Unix seconds. Example: now 1,000,000,000 binds 996,544,000. The
  // statement compares local dates, so the whole local day holding that second is kept.
  st.bind(1, now - kDailyWindow);
  TV_ASSIGN(auto days, collect_team_days(st));
  json daily = json::array();
  for (const auto& d : days) daily.push_back(team_day_to_json(d));
  return json{{"daily", std::move(daily)}, {"prospects", std::move(prospects)}};
}

Result<bool> team_sync(AppState& st, const MakerService& svc) {
  auto team = stored_team_or_none(st);
  if (!team) return false;
  // An inactive team gets one status request. The upload goes on only if the team read again
  // afterwards is active.
  if (!team->active) {
    TV_TRY(api_request(st, svc, kTeamStatusAction, json::object()));
    team = stored_team_or_none(st);
    if (!team || !team->active) return false;
  }

  json body;
  {
    // The lock is held only while the body is built and is released before the request, so the
    // database is not held during the network call.
    auto db = st.db->lock();
    TV_ASSIGN(body, build_team_upload(*db, now_unix()));
  }
  auto sent = api_request(st, svc, "team_sync", body);
  if (sent) {
    auto db = st.db->lock();
    // Nothing reads the time back; a failed write does not undo the upload.
    (void)write_setting(*db, "team_last_sync", std::to_string(now_unix()));
    return true;
  }
  // After a failed request the team is read again. If it is gone or no longer active, the result
  // is false instead of the error.
  team = stored_team_or_none(st);
  if (!team || !team->active) return false;
  return fail(sent.error());
}

void team_stats_timer(const std::shared_ptr<AppState>& st, const MakerService& svc,
                      const TimerPacing& pacing) {
  pacing.sleep(pacing.first_delay);
  while (pacing.running()) {
    // The guard keeps a failing pass from ending the loop, so the next period still runs.
    guarded("team statistics timer", [&] {
      bool stored = false;
      {
        auto db = st->db->lock();
        auto t = load_stored_team(*db);
        // True only when the load succeeded and holds a team. Whether the team is active is left
        // to team_sync.
        stored = t && t->has_value();
      }
      if (stored) (void)team_sync(*st, svc);
    });
    pacing.sleep(pacing.period);
  }
}

void run_team_stats_timer(std::shared_ptr<AppState> st) {
  TimerPacing pacing;
  pacing.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  // running always answers true, so this timer ends only with the process.
  pacing.running = [] { return true; };
  team_stats_timer(st, default_maker_service(), pacing);
}

}  // namespace tv
