/*
 * Builds a SiteScan for one domain by reading its home page much as a visitor would. scan_site
 * tries up to three home addresses, then takes the title and platform from the body, gathers its
 * links, and reuses those links both to find a collaboration page and to find one contact page
 * whose addresses join the home page's. The addresses are then deduplicated, put own-domain first
 * and capped, and the feed and sitemap step fills the activity fields. Patterns are compiled once,
 * on first use, in function-local statics. The ScanBudget is checked before every home request,
 * the contact request and inside the activity step.
 */
#include "intel/site_scan.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/domain_rules.h"
#include "core/encoding.h"
#include "core/text.h"
#include "core/unicode.h"
#include "intel/site_activity.h"
#include "intel/web_url.h"

namespace tv {

namespace {

// Counted in code points by first_code_points, so a multi-byte title is never cut inside a
// character.
constexpr size_t kTitleChars = 120;
// Link text is used as the guest label only when it is 1 to 40 bytes; anything else falls back to
// the keyword's own label.
constexpr size_t kGuestLabelBytes = 40;
// Only an unrecognised generator shorter than this is returned as the platform, in its original
// case.
constexpr size_t kGeneratorBytes = 40;
constexpr size_t kContactEmails = 6;

struct GuestKeyword {
  std::string_view keyword;
  std::string_view label;
};
// Order matters: the first keyword that any same-site link contains wins over every later keyword,
// whatever the link order. Hyphenated spellings catch address slugs, because the search text holds
// the lower-cased address as well as the link text.
constexpr std::array<GuestKeyword, 20> kGuestKeywords = {{
    {"write for us", "Write for us"},
    {"write-for-us", "Write for us"},
    {"guest post", "Guest post"},
    {"guest-post", "Guest post"},
    {"guest author", "Guest author"},
    {"contribute", "Contribute"},
    {"kirim tulisan", "Kirim tulisan"},
    {"kirim-tulisan", "Kirim tulisan"},
    {"kirim artikel", "Kirim artikel"},
    {"kirim-artikel", "Kirim artikel"},
    {"kontributor", "Kontributor"},
    {"menulis di", "Menulis di sini"},
    {"sponsored post", "Sponsored post"},
    {"artikel sponsor", "Artikel sponsor"},
    {"advertorial", "Advertorial"},
    {"advertise", "Advertise"},
    {"pasang iklan", "Pasang iklan"},
    {"media partner", "Media partner"},
    {"kerja sama", "Kerja sama"},
    {"kerjasama", "Kerja sama"},
}};

// Tested as substrings of the search text, so "contact" also matches "contact-us" and
// "contact.html".
constexpr std::array<std::string_view, 5> kContactKeywords = {
    "contact", "kontak", "hubungi", "hubungi-kami", "tentang-kami/kontak"};

constexpr std::array<std::string_view, 8> kAssetSuffixes = {".png", ".jpg", ".jpeg", ".gif",
                                                            ".webp", ".svg", ".css", ".js"};
// Any address containing one of these substrings anywhere is dropped.
constexpr std::array<std::string_view, 14> kAddressMarkers = {
    "example.",   "sentry",      "glitchtip", "wixpress", "@2x",    "@3x",      "domain.com",
    "company.com", "yourdomain", "namaanda",  "anonym",   "noreply", "no-reply", "donotreply"};

// "s" lets the title span lines; the lazy group stops at the first closing tag. The static is
// initialised once, even with concurrent first calls.
const RE2& title_pattern() {
  static const auto re = compile_scan_pattern(R"((?is)<title[^>]*>(.*?)</title>)");
  return *re;
}
// Only matches when the property attribute comes before content in the same tag.
const RE2& social_title_pattern() {
  static const auto re = compile_scan_pattern(
      R"((?is)<meta[^>]+property=["']og:(?:title|site_name)["'][^>]+content=["']([^"']+)["'])");
  return *re;
}
const RE2& generator_pattern() {
  static const auto re = compile_scan_pattern(
      R"((?i)<meta[^>]+name=["']generator["'][^>]+content=["']([^"']+)["'])");
  return *re;
}
const RE2& anchor_pattern() {
  // The target may not start with a quote or "#", so fragment-only links never match; group 2 is
  // the inner HTML up to the first closing anchor.
  static const auto re = compile_scan_pattern(
      R"((?is)<a\s[^>]*?href\s*=\s*["']([^"'#][^"']*)["'][^>]*>(.*?)</a>)");
  return *re;
}
// Used to blank out script, style and noscript blocks before the plain address search, so
// addresses inside code are skipped; the closing name need not equal the opening one.
const RE2& script_block_pattern() {
  static const auto re =
      compile_scan_pattern(R"((?is)<(script|style|noscript)\b.*?</(script|style|noscript)>)");
  return *re;
}
// Both ends need a word boundary, and the domain must end in a dot and 2 to 24 letters.
const RE2& address_pattern() {
  static const auto re = compile_scan_pattern(
      R"((?i)\b[a-z0-9._%+-]{1,64}@[a-z0-9.-]{1,253}\.[a-z]{2,24}\b)");
  return *re;
}
// Group 1 is 6 to 200 hex digits after either the link marker or the data attribute.
const RE2& protected_address_pattern() {
  static const auto re = compile_scan_pattern(
      R"((?i)(?:email-protection#|data-cfemail=["'])([0-9a-f]{6,200}))");
  return *re;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// next_code_point yields U+FFFD for a bad sequence; only an actual encoded U+FFFD (EF BF BD) is
// accepted, so any other U+FFFD means invalid UTF-8.
bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = next_code_point(s, i);
    if (cp == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

// An address hidden by a CDN's e-mail protection: the first byte is the
// key, every later byte XOR the key is one byte of the address.
std::optional<std::string> unprotect_address(std::string_view hex) {
  // Example: "0a6b4a" gives bytes 0x0a, 0x6b, 0x4a; with key 0x0a the address bytes are 0x61 and
  // 0x40, i.e. "a@". A trailing odd digit is ignored.
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hex_digit_value(hex[i]), lo = hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) continue;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  // At least the key and one address byte are needed.
  if (bytes.size() < 2) return std::nullopt;
  const auto key = static_cast<unsigned char>(bytes[0]);
  std::string address;
  for (size_t i = 1; i < bytes.size(); ++i)
    address += static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ key);
  // The result is not checked against the address pattern; it only has to be valid UTF-8 and hold
  // an "@".
  if (!is_valid_utf8(address) || !contains(address, "@")) return std::nullopt;
  return unicode_lower(address);
}

bool is_unwanted_address(std::string_view a) {
  for (auto s : kAssetSuffixes)
    if (a.ends_with(s)) return true;
  for (auto m : kAddressMarkers)
    if (contains(a, m)) return true;
  return a.starts_with("u00");
}

// Stable: the first copy of each value keeps its place and later copies are erased.
void keep_first_occurrences(std::vector<std::string>& list) {
  std::set<std::string> seen;
  std::erase_if(list, [&](const std::string& a) { return !seen.insert(a).second; });
}

std::optional<std::string> home_address(std::string_view scheme, std::string_view host) {
  // Only a host name: anything that would end the authority is refused.
  if (host.find_first_of("/\\?#@:") != std::string_view::npos) return std::nullopt;
  auto u = parse_web_url(std::string(scheme) + "://" + std::string(host) + "/");
  if (!u) return std::nullopt;
  return u->serialize();
}

// The search text of a link: address and text in lower case.
std::string search_text(const PageLink& l) { return unicode_lower(l.url) + " " + unicode_lower(l.text); }

}  // namespace

// The title tag wins; the social meta tag is read only when the tag is missing or its text is
// empty after tags and white space are removed.
std::optional<std::string> page_title(std::string_view page) {
  std::string title;
  if (auto m = first_match(title_pattern(), page)) title = html_to_text((*m)[1]);
  if (title.empty())
    if (auto m = first_match(social_title_pattern(), page))
      title = trim_white_space(decode_html_entities((*m)[1]));
  if (title.empty()) return std::nullopt;
  return first_code_points(title, kTitleChars);
}

// Tests run in a fixed order and the first hit wins, so a page with both the "/wp-content/" path
// and a shop CDN is reported as the first. Page fingerprints are searched in the whole lower-cased
// page, generator ones only in the lower-cased generator content.
std::optional<std::string> detect_platform(std::string_view page) {
  const std::string text = unicode_lower(page);
  auto generator_match = first_match(generator_pattern(), page);
  const std::string gen = generator_match ? unicode_lower((*generator_match)[1]) : std::string();
  auto in_page = [&](std::string_view s) { return contains(text, s); };
  auto in_gen = [&](std::string_view s) { return contains(gen, s); };
  if (in_page("/wp-content/") || in_page("/wp-json") || in_gen("wordpress")) return "WordPress";
  if (in_page("blogger.com") || in_page(".blogspot.") || in_gen("blogger")) return "Blogger";
  if (in_page("cdn.shopify.com")) return "Shopify";
  if (in_page("wixstatic.com") || in_gen("wix")) return "Wix";
  if (in_gen("ghost")) return "Ghost";
  if (in_page("squarespace")) return "Squarespace";
  if (in_page("webflow")) return "Webflow";
  if (in_gen("joomla")) return "Joomla";
  if (in_gen("drupal") || in_page("drupal-settings-json")) return "Drupal";
  if (in_page("/_next/static")) return "Next.js";
  if (in_page("/_nuxt/")) return "Nuxt";
  // Both conditions are needed, since a page may merely link to that host.
  if (in_page("medium.com") && in_gen("medium")) return "Medium";
  if (generator_match && (*generator_match)[1].size() < kGeneratorBytes)
    return std::string((*generator_match)[1]);
  return std::nullopt;
}

// Entities are decoded before resolving so "&amp;" in a query string becomes "&"; targets that
// resolve to no http or https address, such as mail links, give nothing.
std::optional<PageLink> anchor_link(std::string_view page_url, const MatchGroups& anchor) {
  auto url = absolute_url(page_url, decode_html_entities(anchor[1]));
  if (!url) return std::nullopt;
  return PageLink{std::move(*url), html_to_text(anchor[2])};
}

// Plain addresses come from the page with script blocks blanked, protected ones from the raw page
// since their markers may sit inside those blocks. Plain ones come first, so after filtering the
// deduplication keeps page matches ahead of decoded ones.
std::vector<std::string> extract_contact_emails(std::string_view html) {
  std::string visible(html);
  RE2::GlobalReplace(&visible, script_block_pattern(), " ");
  std::vector<std::string> out;
  for_each_match(address_pattern(), visible, [&](const MatchGroups& g) {
    out.push_back(unicode_lower(g[0]));
    return true;
  });
  for_each_match(protected_address_pattern(), html, [&](const MatchGroups& g) {
    if (auto a = unprotect_address(g[1])) out.push_back(std::move(*a));
    return true;
  });
  std::erase_if(out, [](const std::string& a) { return is_unwanted_address(a); });
  keep_first_occurrences(out);
  return out;
}

SiteScan scan_site(const HttpAgent& agent, const std::string& domain,
                   std::chrono::milliseconds budget_total) {
  const ScanBudget budget(budget_total);
  SiteScan scan;

  // 1. The home page: the first of three addresses that gives a body.
  std::optional<Page> home;
  // Only the first refusal is kept, with the address that drew it.
  std::optional<std::pair<uint16_t, std::string>> refused;
  const std::array<std::pair<std::string_view, std::string>, 3> attempts = {{
      {"https", domain}, {"https", "www." + domain}, {"http", domain}}};
  for (const auto& [scheme, host] : attempts) {
    // Checked before each attempt, so no request starts after the budget ends.
    if (budget.spent()) break;
    auto address = home_address(scheme, host);
    if (!address) continue;
    auto attempt = request_page(agent, *address);
    if (attempt.page) {
      home = std::move(attempt.page);
      break;
    }
    // Failures without an HTTP status, such as connection errors, never count as a refusal.
    if (attempt.error_status && !refused) refused.emplace(*attempt.error_status, *address);
  }
  // With no body, a refusal still marks the site reachable with its status and address; otherwise
  // the scan stays empty.
  if (!home) {
    if (refused) {
      scan.reachable = true;
      scan.blocked_status = refused->first;
      scan.site_url = refused->second;
    }
    return scan;
  }
  scan.reachable = true;
  scan.site_url = home->url;
  const std::string_view page = home->body;

  // 2, 3. Title and platform.
  scan.site_title = page_title(page);
  scan.platform = detect_platform(page);

  // 4. The links of the home page, each with its search text.
  std::vector<PageLink> links;
  for_each_match(anchor_pattern(), page, [&](const MatchGroups& g) {
    if (auto l = anchor_link(home->url, g)) links.push_back(std::move(*l));
    return true;
  });
  // Both vectors are indexed like links and computed once, since the guest and contact searches
  // each walk all links.
  std::vector<std::string> search;
  std::vector<bool> same_site;
  search.reserve(links.size());
  same_site.reserve(links.size());
  for (const auto& l : links) {
    search.push_back(search_text(l));
    same_site.push_back(is_same_site(l.url, domain));
  }

  // 5. The collaboration page: the keyword order decides before the link order.
  for (const auto& k : kGuestKeywords) {
    // The inner loop stops at the first match; the outer break then skips all later keywords.
    for (size_t i = 0; i < links.size() && !scan.guest_url; ++i) {
      if (!same_site[i] || !contains(search[i], k.keyword)) continue;
      scan.guest_url = links[i].url;
      const size_t n = links[i].text.size();
      // An image link with empty text, or a long text, gets the keyword's label instead.
      scan.guest_label = n >= 1 && n <= kGuestLabelBytes ? links[i].text : std::string(k.label);
    }
    if (scan.guest_url) break;
  }

  // 6, 7. Addresses of the home page and of the contact page.
  std::vector<std::string> emails = extract_contact_emails(page);
  // Only the first same-site contact link is used: its address is stored and it is fetched once,
  // and the loop breaks even when the fetch fails or the budget is spent.
  for (size_t i = 0; i < links.size(); ++i) {
    if (!same_site[i]) continue;
    const bool is_contact = std::any_of(kContactKeywords.begin(), kContactKeywords.end(),
                                        [&](std::string_view k) { return contains(search[i], k); });
    if (!is_contact) continue;
    scan.contact_url = links[i].url;
    if (auto contact = fetch_page(agent, links[i].url, budget)) {
      auto more = extract_contact_emails(contact->body);
      emails.insert(emails.end(), more.begin(), more.end());
    }
    break;
  }

  // 8. Each address once, the domain's own first, six at most.
  keep_first_occurrences(emails);
  // The rule itself keeps only what follows the last "@"; each address is
  // judged once, however many a page holds.
  std::vector<std::string> own, others;
  // A stable split: within each group the earlier order holds.
  for (auto& e : emails) (registrable_domain(e) == domain ? own : others).push_back(std::move(e));
  emails = std::move(own);
  emails.insert(emails.end(), std::make_move_iterator(others.begin()),
                std::make_move_iterator(others.end()));
  // The cap comes after the reordering, so the domain's own addresses are kept first when more
  // than six exist.
  if (emails.size() > kContactEmails) emails.resize(kContactEmails);
  scan.contact_emails = std::move(emails);

  // 9. Activity from the feed and the sitemaps.
  auto activity = read_site_activity(agent, domain, home->url, page, budget);
  scan.last_post_at = activity.last_post_at;
  scan.activity_source = std::move(activity.activity_source);
  scan.post_count = activity.post_count;
  scan.post_count_approx = activity.post_count_approx;
  return scan;
}

}  // namespace tv
