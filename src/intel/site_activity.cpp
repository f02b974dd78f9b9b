/*
 * Estimates when a site last published and how many pages it lists. read_site_activity first tries
 * the feed announced on the home page, then origin/feed/, and keeps the newest item date of the
 * first feed that yields one. read_sitemaps then looks for a sitemap named in robots.txt or at
 * three common paths; for a sitemap index it reads up to four child sitemaps and scales the count
 * up. A feed date wins over a sitemap date, and dates more than a day ahead are ignored in both.
 * The public helpers are the parsing steps, each usable on a fetched body.
 */
#include "intel/site_activity.h"

#include <algorithm>
#include <limits>

#include "core/settings.h"
#include "core/text.h"
#include "core/unicode.h"
#include "intel/date_text.h"
#include "intel/web_url.h"

namespace tv {

namespace {

// A feed item dated more than this far ahead is a mistake, not a post.
constexpr int64_t kFutureSlack = 86'400;
// Only the first 12 feed items are examined, dated or not.
constexpr size_t kFeedItemsRead = 12;
// At most five sitemap candidates are fetched, robots.txt entries first.
constexpr int kSitemapFetches = 5;
// Child sitemaps actually read from an index; the count for the rest is estimated from these.
constexpr uint64_t kChildrenRead = 4;

// Matches a whole <link> tag announcing an RSS or Atom feed, across lines and in any case.
const RE2& feed_link_pattern() {
  static const auto re =
      compile_scan_pattern(R"((?is)<link[^>]+type=["']application/(?:rss|atom)\+xml["'][^>]*>)");
  return *re;
}
const RE2& link_target_pattern() {
  static const auto re = compile_scan_pattern(R"((?i)href=["']([^"']+)["'])");
  return *re;
}
// Lazy, so each match ends at the first closing item or entry tag after its opening tag.
const RE2& feed_item_pattern() {
  static const auto re = compile_scan_pattern(R"((?is)<(item|entry)\b.*?</(item|entry)>)");
  return *re;
}
// Only the first such element in an item is used, whichever kind comes first.
const RE2& item_date_pattern() {
  static const auto re = compile_scan_pattern(
      R"((?is)<(?:pubDate|published|updated|dc:date)>\s*(.*?)\s*</(?:pubDate|published|updated|dc:date)>)");
  return *re;
}
const RE2& sitemap_loc_pattern() {
  static const auto re = compile_scan_pattern(R"((?is)<loc>\s*(.*?)\s*</loc>)");
  return *re;
}
const RE2& sitemap_lastmod_pattern() {
  static const auto re = compile_scan_pattern(R"((?is)<lastmod>\s*(.*?)\s*</lastmod>)");
  return *re;
}

// Scheme, host and a port other than the scheme's default.
std::string site_origin(const std::string& home_url, std::string_view domain) {
  // When home_url does not parse, the bare domain over https is used.
  if (auto u = parse_web_url(home_url)) return u->origin();
  return "https://" + std::string(domain);
}

// Only the first feed link on the page is considered; its href is entity-decoded and resolved
// against home_url, so "/rss" becomes an address on the home page's origin.
std::optional<std::string> announced_feed(const std::string& home_url, std::string_view body) {
  auto link = first_match(feed_link_pattern(), body);
  if (!link) return std::nullopt;
  auto target = first_match(link_target_pattern(), (*link)[0]);
  if (!target) return std::nullopt;
  return absolute_url(home_url, decode_html_entities((*target)[1]));
}

// The newest item date among the first items of a feed, ignoring dates
// more than a day ahead.
std::optional<int64_t> feed_date(std::string_view body) {
  const int64_t latest_allowed = now_unix() + kFutureSlack;
  std::optional<int64_t> newest;
  size_t seen = 0;
  for_each_match(feed_item_pattern(), body, [&](const MatchGroups& g) {
    // Items dated too far ahead are skipped but still count toward the 12 read.
    if (auto d = feed_item_date(g[0]); d && *d <= latest_allowed)
      newest = std::max(newest.value_or(*d), *d);
    return ++seen < kFeedItemsRead;
  });
  return newest;
}

struct SitemapResult {
  uint64_t count = 0;
  bool scaled = false;
  std::optional<int64_t> newest;
};

std::optional<int64_t> newer(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::optional<SitemapResult> read_sitemaps(const HttpAgent& agent, const std::string& origin,
                                           const ScanBudget& budget) {
  std::vector<std::string> candidates;
  if (auto robots = fetch_page(agent, origin + "/robots.txt", budget)) {
    std::string_view rest = robots->body;
    while (!rest.empty()) {
      // Lines split on \n with a trailing \r dropped, so robots files with either line ending read
      // alike.
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto s = robots_sitemaps(line)) candidates.push_back(std::move(*s));
    }
  }
  for (const char* path : {"/sitemap_index.xml", "/sitemap.xml", "/wp-sitemap.xml"})
    candidates.push_back(origin + path);

  std::optional<Page> found;
  int fetches = 0;
  for (const auto& c : candidates) {
    // The counter is tested before it is incremented, so candidates 0 through 4 are fetched and
    // the sixth ends the loop.
    if (fetches++ == kSitemapFetches) break;
    auto page = fetch_page(agent, c, budget);
    // The first fetched page containing "<loc" is taken, and later candidates are not tried.
    if (page && page->body.find("<loc") != std::string::npos) {
      found = std::move(page);
      break;
    }
  }
  if (!found) return std::nullopt;

  SitemapResult out;
  // A plain sitemap: the count is its number of loc entries and the date its newest lastmod.
  if (found->body.find("<sitemapindex") == std::string::npos) {
    out.count = read_sitemap_index(found->body).size();
    out.newest = read_sitemap_dates(found->body);
    return out;
  }
  const auto children = read_sitemap_index(found->body);
  std::vector<std::string> selected;
  // Children whose address contains "post" are preferred; if none do, all children are used.
  for (const auto& c : children)
    if (is_post_sitemap(c)) selected.push_back(c);
  if (selected.empty()) selected = children;
  const uint64_t n = selected.size();
  if (n == 0) return std::nullopt;
  out.newest = read_sitemap_dates(found->body);
  for (uint64_t i = 0; i < std::min(n, kChildrenRead); ++i) {
    auto child = fetch_page(agent, selected[i], budget);
    // A child that fails to load is skipped without changing the scaling below.
    if (!child) continue;
    out.count += read_sitemap_index(child->body).size();
    out.newest = newer(out.newest, read_sitemap_dates(child->body));
  }
  // Example: an index with 10 selected children whose first four hold 400 locations in all gives
  // 400 × 10 / 4 = 1000, marked approximate.
  if (n > kChildrenRead) {
    out.count = out.count * n / kChildrenRead;
    out.scaled = true;
  }
  return out;
}

}  // namespace

std::optional<int64_t> feed_item_date(std::string_view item) {
  auto m = first_match(item_date_pattern(), item);
  if (!m) return std::nullopt;
  return parse_date_text((*m)[1]);
}

std::vector<std::string> read_sitemap_index(std::string_view sitemap) {
  std::vector<std::string> out;
  for_each_match(sitemap_loc_pattern(), sitemap, [&](const MatchGroups& g) {
    out.push_back(decode_html_entities(g[1]));
    return true;
  });
  return out;
}

std::optional<int64_t> read_sitemap_dates(std::string_view sitemap) {
  std::optional<int64_t> newest;
  for_each_match(sitemap_lastmod_pattern(), sitemap, [&](const MatchGroups& g) {
    newest = newer(newest, parse_date_text(g[1]));
    return true;
  });
  return newest;
}

// A case-insensitive ASCII substring test, so "post-sitemap.xml" qualifies.
bool is_post_sitemap(std::string_view address) { return icontains_ascii(address, "post"); }

std::optional<std::string> robots_sitemaps(std::string_view line) {
  const std::string t = trim_white_space(line);
  // "Sitemap:" is matched case-insensitively after trimming; the rest of the line is trimmed and
  // returned, even when empty.
  if (t.size() < 8 || !istarts_with_ascii(t, "sitemap:")) return std::nullopt;
  return trim_white_space(std::string_view(t).substr(8));
}

SiteActivity read_site_activity(const HttpAgent& agent, std::string_view domain,
                                const std::string& home_url, std::string_view home_body,
                                const ScanBudget& budget) {
  const std::string origin = site_origin(home_url, domain);

  std::vector<std::string> feeds;
  if (auto feed = announced_feed(home_url, home_body)) feeds.push_back(std::move(*feed));
  feeds.push_back(origin + "/feed/");
  std::optional<int64_t> from_feed;
  for (const auto& f : feeds) {
    auto page = fetch_page(agent, f, budget);
    if (!page) continue;
    // Stops at the first feed that yields a date; a feed that loads but has no usable date lets
    // the next candidate be tried.
    if ((from_feed = feed_date(page->body))) break;
  }

  SiteActivity out;
  auto sitemaps = read_sitemaps(agent, origin, budget);
  // A zero count leaves post_count empty, and a count beyond the uint32 range is clamped.
  if (sitemaps && sitemaps->count != 0) {
    out.post_count = static_cast<uint32_t>(
        std::min<uint64_t>(sitemaps->count, std::numeric_limits<uint32_t>::max()));
    out.post_count_approx = sitemaps->scaled;
  }
  if (from_feed) {
    out.last_post_at = from_feed;
    out.activity_source = "feed";
  } else if (sitemaps && sitemaps->newest && *sitemaps->newest <= now_unix() + kFutureSlack) {
    out.last_post_at = sitemaps->newest;
    out.activity_source = "sitemap";
  }
  return out;
}

}  // namespace tv
