/*
 * Shared helpers of the site scan: compiling RE2 patterns with a larger memory budget, walking
 * their matches, fetching pages under size, address and budget limits, and turning HTML into
 * decoded text or absolute addresses. Scan patterns are compiled once through compile_scan_pattern
 * and matched with for_each_match or first_match. Their groups are views into the scanned text and
 * live only as long as it. request_page does the fetching; both fetch_page forms return only its
 * page.
 */
#include "intel/site_page.h"

#include <stdexcept>

#include "core/domain_rules.h"
#include "core/unicode.h"
#include "intel/web_url.h"

namespace tv {

namespace {

const RE2& tag_pattern() {
  static const auto re = compile_scan_pattern(R"((?s)<[^>]*>)");
  return *re;
}

// Builds a new string so that inserted text is never rescanned, and returns early when there is no
// hit to avoid the copy.
void substitute_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

std::unique_ptr<const RE2> compile_scan_pattern(std::string_view pattern) {
  RE2::Options opt;
  opt.set_log_errors(false);
  // The automaton of a pattern over a hostile page of the full limit
  // outgrows the default budget and would fall back to the slow matcher.
  opt.set_max_mem(int64_t{64} << 20);
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
  // A pattern that fails to compile throws std::logic_error with RE2's message.
  if (!re->ok()) throw std::logic_error("pattern does not compile: " + re->error());
  return re;
}

void for_each_match(const RE2& re, std::string_view text,
                    const std::function<bool(const MatchGroups&)>& each) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  MatchGroups groups(static_cast<size_t>(n));
  // pos may equal the text size, so an empty match at the very end is still found.
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, found.data(), n)) {
    for (size_t g = 0; g < found.size(); ++g)
      groups[g] = found[g].data() ? std::string_view(found[g].data(), found[g].size())
                                  : std::string_view();
    if (!each(groups)) return;
    const size_t end = static_cast<size_t>(found[0].data() - text.data()) + found[0].size();
    // After an empty match the search restarts one byte further on; otherwise the same empty match
    // would repeat forever.
    pos = found[0].empty() ? end + 1 : end;
  }
}

std::optional<MatchGroups> first_match(const RE2& re, std::string_view text) {
  std::optional<MatchGroups> out;
  for_each_match(re, text, [&](const MatchGroups& g) {
    out = g;
    return false;
  });
  return out;
}

PageAttempt request_page(const HttpAgent& agent, const std::string& address) {
  PageAttempt out;
  // Only an absolute http or https address is fetched (the client would
  // guess a scheme for a bare name), in the parser's spelling.
  auto target = parse_web_url(address);
  // An unparsed address, a failed send or an error status each leave page empty; only an error
  // status is recorded, clamped to 65535.
  if (!target) return out;
  HttpRequest req;
  req.url = target->serialize();
  req.headers = {{"Accept", std::string(kPageAccept)}};
  req.max_body = kPageLimit;
  // Bodies longer than kPageLimit are cut rather than rejected.
  req.overflow = BodyOverflow::truncate;
  req.error_status = ErrorStatus::reply;
  req.public_addresses_only = true;
  auto r = agent.send(req);
  if (!r) return out;
  if (r->status >= 400) {
    out.error_status = static_cast<uint16_t>(r->status > 65535 ? 65535 : r->status);
    return out;
  }
  Page page;
  auto parsed = parse_web_url(r->final_url);
  // The address reached after redirects, re-serialised when it parses.
  page.url = parsed ? parsed->serialize() : r->final_url;
  page.body = repair_utf8(r->body);
  out.page = std::move(page);
  return out;
}

std::optional<Page> fetch_page(const HttpAgent& agent, const std::string& address) {
  return request_page(agent, address).page;
}

std::optional<Page> fetch_page(const HttpAgent& agent, const std::string& address,
                               const ScanBudget& budget) {
  // Once the budget is spent no request is made at all.
  if (budget.spent()) return std::nullopt;
  return fetch_page(agent, address);
}

std::string decode_html_entities(std::string_view text) {
  std::string s(text);
  // &amp; is decoded first, so "&amp;lt;" becomes "&lt;" and then "<".
  substitute_all(s, "&amp;", "&");
  substitute_all(s, "&nbsp;", " ");
  substitute_all(s, "&#8211;", "\u2013");
  substitute_all(s, "&#8217;", "\u2019");
  substitute_all(s, "&quot;", "\"");
  substitute_all(s, "&#039;", "'");
  substitute_all(s, "&#39;", "'");
  substitute_all(s, "&lt;", "<");
  substitute_all(s, "&gt;", ">");
  return s;
}

std::string html_to_text(std::string_view html) {
  std::string s(html);
  // Tags become spaces so that words on both sides stay apart; e.g. "<p>a</p><p>b</p>" ends as "a
  // b".
  RE2::GlobalReplace(&s, tag_pattern(), " ");
  std::string out;
  for (const auto& word : split_white_space(decode_html_entities(s))) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::optional<std::string> absolute_url(std::string_view base, std::string_view link) {
  auto b = parse_web_url(base);
  if (!b) return std::nullopt;
  auto u = parse_web_url(trim_white_space(link), &*b);
  if (!u) return std::nullopt;
  return u->serialize();
}

bool is_same_site(std::string_view address, std::string_view domain) {
  auto u = parse_web_url(address);
  // The host's registrable domain must equal `domain` exactly; an address without a host is never
  // the same site.
  return u && !u->host.empty() && registrable_domain(u->host) == domain;
}

}  // namespace tv
