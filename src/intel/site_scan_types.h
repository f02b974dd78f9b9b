#pragma once
// The result of the site scan of a prospect's domain, read by the domain
// analysis.  The empty value (every field empty, `reachable` false) is the
// scan that failed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv {

struct SiteScan {
  // A home page was fetched, or at least one attempt was answered with an
  // HTTP error status (the site exists but refused).
  bool reachable = false;
  // Only when no home page could be fetched: the first error status.
  std::optional<uint16_t> blocked_status;
  // Where the home page was read from (after redirects), or the requested
  // address that produced `blocked_status`.
  std::optional<std::string> site_url;
  std::optional<std::string> site_title;
  std::optional<std::string> platform;
  std::optional<int64_t> last_post_at;
  std::optional<std::string> activity_source;  // "feed" or "sitemap"
  std::optional<uint32_t> post_count;           // never 0
  bool post_count_approx = false;
  std::optional<std::string> guest_url;
  std::optional<std::string> guest_label;
  std::vector<std::string> contact_emails;
  std::optional<std::string> contact_url;
};

}  // namespace tv
