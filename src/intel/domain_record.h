#pragma once
// The record of one domain analysis and its cache.  The same JSON form is
// the answer of "domain_info", each element of "domains_cached" and the
// text stored in the table domain_info, one row per registrable domain,
// which nothing expires: the analysis judges a record's age itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"

namespace tv {

struct DomainInfo {
  std::string domain;
  int64_t fetched_at = 0;  // Unix seconds at which the analysis started
  bool free_mail = false;
  bool reachable = false;
  std::optional<uint16_t> blocked_status;
  std::optional<std::string> site_url;
  std::optional<std::string> site_title;
  std::optional<std::string> platform;
  std::optional<uint32_t> tranco_rank;
  bool tranco_unavailable = false;
  std::optional<int64_t> registered_at;
  std::optional<std::string> age_source;  // "rdap" or "wayback"
  std::optional<int64_t> last_post_at;
  std::optional<std::string> activity_source;  // "feed" or "sitemap"
  std::optional<uint32_t> post_count;
  bool post_count_approx = false;
  std::optional<std::string> guest_url;
  std::optional<std::string> guest_label;
  std::vector<std::string> contact_emails;
  std::optional<std::string> contact_url;
  std::optional<bool> mx_ok;
  int64_t score = 0;
  std::vector<std::string> score_parts;

  bool operator==(const DomainInfo&) const = default;
};

// All 23 keys, always, in their fixed order; an absent value as null.
ojson domain_info_to_json(const DomainInfo& info);
// Keys in any order, unknown keys skipped; the nine keys that cannot be
// absent must be present, no key may come twice and every value must have
// its field's type and range.
Result<DomainInfo> domain_info_from_json(const json& v);
// The same from text; only white space may follow the object.
Result<DomainInfo> domain_info_from_text(std::string_view text);

// The stored record of a registrable domain (the caller has reduced it);
// none when there is no row or its text does not read as a record.  The
// caller holds the database lock.
Result<std::optional<DomainInfo>> read_cached_domain_info(Conn& c, const std::string& domain);
// Inserts or replaces the row of the record's domain.  The caller holds the
// database lock.
Status store_domain_info(Conn& c, const DomainInfo& info);

}  // namespace tv
