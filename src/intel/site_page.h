#pragma once
// What the site scan and its activity step share: fetching one page of a
// prospect's site, plain text of HTML fragments, the common HTML entities,
// link resolution, the same-site test, and the way their patterns run.
//
// Every page request connects to public addresses only and reads at most
// the page limit; the patterns see no more than that.  All of it is free
// of state apart from compiled patterns, which any thread may share.
#include <re2/re2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_agent.h"

namespace tv {

inline constexpr size_t kPageLimit = 3 * 1024 * 1024;
inline constexpr std::string_view kPageAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

struct Page {
  std::string url;   // the final address, after redirects, as the URL parser writes it
  std::string body;  // valid UTF-8, at most the page limit
};

// The time one scan may spend on requests: none starts after it ends, so
// the scan ends at most one request time-out later.
inline constexpr std::chrono::milliseconds kSiteScanBudget{45'000};
class ScanBudget {
 public:
  explicit ScanBudget(std::chrono::milliseconds total = kSiteScanBudget)
      : end_(std::chrono::steady_clock::now() + total) {}
  bool spent() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// One page request, with a refusal by the site told apart from the rest.
struct PageAttempt {
  std::optional<Page> page;
  std::optional<uint16_t> error_status;  // the site answered 400 or above
};
PageAttempt request_page(const HttpAgent& agent, const std::string& address);

// The page, or nothing on any failure.
std::optional<Page> fetch_page(const HttpAgent& agent, const std::string& address);
// The same within a scan's budget: nothing once the budget is spent.
std::optional<Page> fetch_page(const HttpAgent& agent, const std::string& address,
                               const ScanBudget& budget);

// Tags become spaces, entities are decoded, white space runs become one
// space, and both ends are trimmed.
std::string html_to_text(std::string_view html);
// The nine entities the scan meets most, decoded in a fixed order ("&amp;"
// first, so a doubly escaped "&lt;" also ends as "<").
std::string decode_html_entities(std::string_view text);
// The link, trimmed and resolved against the base, when that gives an http
// or https address.
std::optional<std::string> absolute_url(std::string_view base, std::string_view link);
// The address has a host whose registrable domain is the domain.
bool is_same_site(std::string_view address, std::string_view domain);

// A pattern compiled for the scan: RE2 (linear time), with room for the
// automaton that a page of the full limit needs.  Refuses to start on a
// pattern that does not compile.
std::unique_ptr<const RE2> compile_scan_pattern(std::string_view pattern);

// The groups of one match: [0] the whole match, then each capture group
// (empty when it took no part).
using MatchGroups = std::vector<std::string_view>;

// Calls `each` for every match of the pattern in the text, in order, until
// it returns false.  Each search sees the whole text, so word boundaries
// and the like judge a match with what stands before it.
void for_each_match(const RE2& re, std::string_view text,
                    const std::function<bool(const MatchGroups&)>& each);
std::optional<MatchGroups> first_match(const RE2& re, std::string_view text);

}  // namespace tv
