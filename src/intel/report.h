#pragma once
// The outreach report: what the tracked outreach achieved, in total, per
// campaign and per band of domain potential, rebuilt from the outreach
// records and the stored mail on every call.  It lives with the domain
// rules because the potential bands need the registrable domain, the
// free-mail list and the domain-analysis cache.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

// One tracked thread with at least one sent mail, as the report sees it.
struct ReportProspect {
  std::string thread_key;
  std::string contact_email;
  std::string contact_name;
  std::string campaign;  // as stored, not trimmed
  std::string status;
  std::string domain;  // registrable domain of contact_email
  int64_t first_sent = 0;
  int64_t sent_count = 0;
  std::optional<int64_t> reply_touch;  // 1, 2 or 3 (follow-up 2 or later)
  std::optional<int64_t> reply_secs;
  std::optional<int64_t> score;
  std::optional<int64_t> price;
  bool replied = false;
  bool deal = false;
  bool rejected = false;
  bool bounced = false;
  bool waiting = false;
  bool auto_followup = false;
  bool free_mail = false;

  bool operator==(const ReportProspect&) const = default;
};

// The figures of one group of prospects.
struct ReportStats {
  std::string label;
  int64_t contacted = 0;
  int64_t replied = 0;
  // After the first mail, after follow-up 1, after follow-up 2 or later,
  // and replied without a stored reply (status set by hand).
  std::array<int64_t, 4> by_touch{};
  int64_t deals = 0;
  int64_t rejected = 0;
  int64_t bounced = 0;
  int64_t waiting = 0;
  std::optional<int64_t> median_reply_secs;
  std::optional<double> reply_rate;
  std::optional<double> deal_rate;
  std::optional<double> bounce_rate;
  std::optional<double> followup_share;
  std::optional<double> reply_rate_without_fu;
  int64_t deal_cost = 0;
  int64_t deal_priced = 0;

  bool operator==(const ReportStats&) const = default;
};

struct OutreachReport {
  std::optional<int64_t> since;          // the filters as passed
  std::optional<std::string> campaign;
  ReportStats total;
  std::vector<ReportStats> campaigns;
  std::vector<ReportStats> potensi;
  std::vector<std::string> campaign_names;
  std::vector<ReportProspect> prospects;  // selected, newest first sent first
};

inline constexpr std::string_view kNoCampaignLabel = "(tanpa kampanye)";
// The potential bands in their order.
inline constexpr std::array<std::string_view, 5> kPotentialBands = {
    "Tinggi (60–100)", "Sedang (35–59)", "Rendah (0–34)", "Email pribadi", "Belum dinilai"};

// The report over every tracked thread with sent mail; `since` and
// `campaign` select the prospects the groups count.  The caller holds the
// database lock for the whole call; a database failure ends the build.
Result<OutreachReport> build_report(Conn& c, std::optional<int64_t> since,
                                    const std::optional<std::string>& campaign);

// The score of the cached analysis of a registrable domain; none when the
// domain has no readable cached analysis.  The caller holds the lock.
Result<std::optional<int64_t>> cached_domain_score(Conn& c, const std::string& domain);

ReportStats report_stats(std::string label, const std::vector<ReportProspect>& prospects);
// n of d as a percentage with one decimal: round(n * 1000 / d) / 10, halves
// away from zero; none when d is 0.
std::optional<double> report_rate(int64_t n, int64_t d);
// The campaign without Unicode white space at its ends, or "(tanpa kampanye)".
std::string campaign_label(std::string_view campaign);
std::string_view band_label(const ReportProspect& p);

// The 16 keys of a group in their fixed order, absent values as null.
ojson report_stats_to_json(const ReportStats& s);
// The command's answer: the seven keys, "prospects" always empty.
ojson outreach_report_to_json(const OutreachReport& r);

}  // namespace tv
