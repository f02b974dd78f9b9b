// What a thread's stored mail says -- its first subject, its newest message
// and whether a message is the prospect's reply -- read the same way by the
// outreach list, the follow-ups, the planner's thread activity, the report
// and the team upload.
#include <ctime>
#include <map>

#include "intel/report.h"
#include "outreach/followups.h"
#include "outreach/outreach.h"
#include "outreach/outreach_list.h"
#include "team/team_sync.h"
#include "unit/outreach/outreach_fixture.h"

using namespace tv;
using namespace tvtest;

namespace {

// Every day used below lies before this instant.
constexpr int64_t kNow = 1712052000;                // 2024-04-02 10:00 UTC
// 1711929600 is a UTC midnight; case i is on day kFirstDay + i, so the eleven cases take eleven
// separate days.
constexpr int64_t kFirstDay = 1711929600 - 20 * 86400;  // a midnight 21 days before

// Formats a UTC day the way daily rows name days; with UTC0 the local day and the UTC day match.
std::string utc_day(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

TEST(ThreadFacts, EveryReaderTellsARealReplyAndTheThreadEndsAlike) {
  ScopedTz tz("UTC0");
  struct Case {
    std::string folder;
    std::string kind;
    bool reply;
  };
  // Inbox, archive, other and all are inbound folders; sent, drafts, trash and spam are not, and
  // the bounce, auto and self kinds never count.
  const std::vector<Case> cases = {
      {"inbox", "", true},        {"archive", "", true},      {"other", "", true},
      {"all", "", true},          {"sent", "", false},        {"drafts", "", false},
      {"trash", "", false},       {"spam", "", false},        {"inbox", "bounce", false},
      {"inbox", "auto", false},   {"other", "self", false},
  };
  auto db = open_test_db();
  add_account(*db);
  // One tracked thread per case, each on its own day: our mail at 01:00 and
  // the case's message ten minutes later.
  std::vector<int64_t> last_ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string key = "t" + std::to_string(i);
    // 01:00 on the case's day; the case's message follows 600 s later.
    const int64_t sent = kFirstDay + static_cast<int64_t>(i) * 86400 + 3600;
    add_outreach(*db, {.thread_key = key, .status = "terkirim", .updated_at = int64_t(i)});
    add_message(*db, {.thread_key = key, .folder = "sent", .date = sent, .subject = "Tawaran",
                      .from_addr = "me@example.com", .message_id = "<s" + key + "@x>"});
    // Keeps the id of the case's message, which is newest in its thread whatever its folder.
    last_ids.push_back(add_message(*db, {.thread_key = key, .folder = c.folder, .date = sent + 600,
                                         .subject = "Re: Tawaran", .from_addr = "p@prospect.test",
                                         .inbound_kind = c.kind,
                                         .message_id = "<r" + key + "@p>"}));
    // Due at kNow so that each thread yields exactly one follow-up row.
    add_followup(*db, {.thread_key = key, .due_at = kNow});
  }

  auto list = list_outreach_rows(*db);
  ASSERT_TRUE(list) << list.error();
  std::map<std::string, OutreachListItem> items;
  for (auto& it : *list) items[it.thread_key] = it;
  auto report = build_report(*db, std::nullopt, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  std::map<std::string, ReportProspect> prospects;
  for (auto& p : report->prospects) prospects[p.thread_key] = p;
  auto upload = build_team_upload(*db, kNow);
  ASSERT_TRUE(upload) << upload.error();
  std::map<std::string, nlohmann::json> uploaded;
  for (auto& p : (*upload)["prospects"]) uploaded[p["key"].get<std::string>()] = p;
  std::map<std::string, int64_t> replies_per_day;
  // A day without a reply row reads back through std::map::operator[] as 0.
  for (auto& d : (*upload)["daily"]) replies_per_day[d["day"]] = d["replies"].get<int64_t>();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.folder + "/" + c.kind);
    const std::string key = "t" + std::to_string(i);
    const int64_t sent = kFirstDay + static_cast<int64_t>(i) * 86400 + 3600;
    const int64_t answer = sent + 600;
    const std::optional<int64_t> reply = c.reply ? std::optional<int64_t>(answer) : std::nullopt;

    ASSERT_TRUE(items.contains(key));
    const OutreachListItem& it = items[key];
    EXPECT_EQ(it.last_in, reply);
    // A case message in sent is the newer outgoing mail; otherwise our 01:00 mail stays last.
    EXPECT_EQ(it.last_out, c.folder == "sent" ? answer : sent);
    EXPECT_EQ(it.subject, "Tawaran") << "the first message's subject, whatever its folder";
    EXPECT_EQ(it.last_message_id, last_ids[i]) << "the newest message, whatever its folder";

    auto fu = query_followups(*db, kFollowupByThread, {key});
    ASSERT_TRUE(fu) << fu.error();
    ASSERT_EQ(fu->size(), 1u);
    EXPECT_EQ((*fu)[0].thread_subject, "Tawaran");
    EXPECT_EQ((*fu)[0].last_message_id, last_ids[i]);

    auto act = thread_activity(*db, key);
    ASSERT_TRUE(act) << act.error();
    EXPECT_EQ(act->last_inbound, reply);

    ASSERT_TRUE(prospects.contains(key));
    EXPECT_EQ(prospects[key].replied, c.reply);
    // 600 is the answer's date minus our mail's.
    EXPECT_EQ(prospects[key].reply_secs, c.reply ? std::optional<int64_t>(600) : std::nullopt);

    // The upload carries only hashed keys, so the thread key is hashed to find its prospect.
    const nlohmann::json& up = uploaded[team_prospect_key(key)];
    EXPECT_EQ(up["last_in"], c.reply ? nlohmann::json(answer) : nlohmann::json(nullptr));
    EXPECT_EQ(replies_per_day[utc_day(sent)], c.reply ? 1 : 0);
  }
}
