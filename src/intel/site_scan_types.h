#pragma once
// What the visit of a prospect's web site found.  A value-initialised
// SiteScan is the empty scan: not reachable, no status, every text and
// number absent, no addresses.  The domain analysis uses it for a scan that
// failed or ended abnormally.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv {

struct SiteScan {
  // A home page was fetched, or an attempt was answered with an HTTP error
  // status (the site exists but refused).
  bool reachable = false;
  // Only when no home page was fetched: the first HTTP error status.
  std::optional<uint16_t> blocked_status;
  // Where the home page was read from (after redirects); when none was
  // fetched, the requested address that produced blocked_status.
  std::optional<std::string> site_url;
  std::optional<std::string> site_title;  // at most 120 characters
  std::optional<std::string> platform;
  std::optional<int64_t> last_post_at;          // Unix seconds
  std::optional<std::string> activity_source;   // "feed" or "sitemap"
  std::optional<uint32_t> post_count;           // never 0
  bool post_count_approx = false;
  std::optional<std::string> guest_url;
  std::optional<std::string> guest_label;
  std::vector<std::string> contact_emails;  // at most 6, lower case
  std::optional<std::string> contact_url;

  bool operator==(const SiteScan&) const = default;
};

}  // namespace tv
