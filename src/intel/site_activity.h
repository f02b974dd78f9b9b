#pragma once
// The activity step of the site scan: when the site last published (from
// its feed, else from its sitemaps) and roughly how many pages it has (from
// its sitemaps).  Every request goes through the scan's page fetch, so the
// feed, robots and sitemap addresses, wherever they point, reach public
// addresses only and are read up to the page limit; the number of requests
// is fixed (two feeds, one robots file, five sitemaps, four children).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_agent.h"
#include "intel/site_page.h"

namespace tv {

struct SiteActivity {
  std::optional<int64_t> last_post_at;
  std::optional<std::string> activity_source;  // "feed" or "sitemap"
  std::optional<uint32_t> post_count;           // never 0
  bool post_count_approx = false;
};

// `home_url` and `home_body` are the home page as the scan read it.
SiteActivity read_site_activity(const HttpAgent& agent, std::string_view domain,
                                const std::string& home_url, std::string_view home_body,
                                const ScanBudget& budget = ScanBudget());

// The date of one feed item (its first publication or update element).
std::optional<int64_t> feed_item_date(std::string_view item);
// The location values of a sitemap or sitemap index, entities decoded.
std::vector<std::string> read_sitemap_index(std::string_view sitemap);
// The newest modification date that reads, if any.
std::optional<int64_t> read_sitemap_dates(std::string_view sitemap);
bool is_post_sitemap(std::string_view address);
// The address a "Sitemap:" line of a robots file announces (possibly empty).
std::optional<std::string> robots_sitemaps(std::string_view line);

}  // namespace tv
