#pragma once
// The domain analysis: a prospect's web domain rated from four lookups run
// in parallel (the site scan, the registration age, the mail exchanger and
// the popularity rank), scored from 0 to 100 with its parts, and kept in
// the domain cache, which answers for 14 days.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/result.h"
#include "intel/domain_lookups.h"
#include "intel/domain_record.h"
#include "platform/http_agent.h"
#include "intel/list_rank.h"
#include "intel/site_scan_types.h"

namespace tv {

inline constexpr int64_t kDomainCacheMaxAge = 1'209'600;  // 14 days, in seconds

// What the four lookups gave, each its failure value when it failed.
struct DomainLookups {
  SiteScan scan;
  std::optional<DomainAge> age;
  std::optional<bool> mx;
  ListRank rank = ListRank::unavailable();
};

// Runs the four lookups in parallel on the background group and waits for
// them all (one the group refuses runs on the caller's thread); a lookup
// that ended by an exception gives its failure value.
DomainLookups run_domain_lookups(const std::filesystem::path& data_dir, const std::string& domain);

// The record of a free-mail domain: score 0, nothing looked up.
DomainInfo free_mail_domain_info(std::string domain, int64_t fetched_at);
// The record from the lookups, with its score and score parts; ages are
// measured from fetched_at.
DomainInfo assess_domain(std::string domain, int64_t fetched_at, const DomainLookups& l);

// The body of "domain_info": the cached record while younger than 14 days
// (unless forced), else a fresh analysis, stored before it is returned.
// Takes the database lock only for the cache read and the write.
Result<DomainInfo> domain_info(AppState& st, const std::string& text, bool force);
// The body of "domains_cached": the stored record of each entry's
// registrable domain, of any age, in the order given; entries without one
// add nothing.  Holds the database lock for the whole list.
Result<std::vector<DomainInfo>> domains_cached(AppState& st, const std::vector<std::string>& texts);

}  // namespace tv
