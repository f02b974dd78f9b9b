/*
 * Parses and resolves web addresses for the http and https schemes only, following the URL
 * standard's steps for special schemes. parse_web_url trims the input, reads an optional scheme,
 * and either parses a fresh authority or copies the base's fields before adding path, query and
 * fragment. Authorities go through parse_authority and parse_host, which canonicalises hosts as
 * lower-case ASCII via IDNA, dotted IPv4 or compressed IPv6. Paths are kept as a list of segments
 * with dot segments applied, so serialize only has to join the parts. Any other scheme, a bad host
 * or a bad port gives nothing.
 */
#include "intel/web_url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/text.h"

namespace tv {

namespace {

// A "%" not followed by two hex digits is kept as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool is_special_scheme(std::string_view s) { return s == "http" || s == "https"; }

// Only http and https reach this, so any other scheme counts as http.
uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// "." and its percent-encoded spelling; ".." likewise.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

// --- hosts -------------------------------------------------------------

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is not a number.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A lone "0" stays decimal because the prefixes need two characters; "08" fails, since 8 is no
  // octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_digit_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Returns a value above any valid part, so parse_ipv4 rejects it without letting v overflow.
    if (v > 0xffffffffULL * 256) return v;  // already too large; stop growing
  }
  return v;
}

// Always at least one part: "a..b" gives "a", "", "b", and a trailing dot gives an empty last
// part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Whether the host's last label is a number, which makes it an IPv4
// address (or a failure) rather than a domain.
bool ends_in_number(std::string_view host) {
  // One trailing dot is ignored, as in "1.2.3.4.". A name like "example.123" counts as IPv4 here,
  // so parse_ipv4 then rejects the whole host.
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // With n parts the last one fills the remaining 5 - n bytes.
  if (nums.back() >= (uint64_t{1} << (8 * (5 - nums.size())))) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The URL standard's IPv6 serialisation: lower-case hexadecimal pieces,
// the first longest run of two or more zero pieces compressed to "::".
std::optional<std::string> parse_ipv6(std::string_view inner) {
  std::string text(inner);
  in6_addr a{};
  // inet_pton validates and expands the text, including an embedded IPv4 tail; the pieces are then
  // written again in canonical form.
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = (a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1];
  // best_len starts at 1, so only runs of two or more zeros compress; the strict comparison keeps
  // the first of equal runs. Example: 2001:db8:0:0:1:0:0:1 becomes "[2001:db8::1:0:0:1]".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // At the start no piece wrote a colon, so both must be added here.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[static_cast<size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Checked after IDNA and percent decoding, so an encoded forbidden byte is refused too.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};

// Domain to ASCII: a plain ASCII name only lower-cased; anything else (and
// any punycode label, which must be valid) through UTS #46 processing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII names skip libidn2; any "xn--" label goes through it so that invalid punycode
  // fails.
  bool ascii = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  bool punycode = false;
  for (auto label : split_dots(domain))
    if (istarts_with_ascii(label, "xn--")) punycode = true;
  if (ascii && !punycode) return ascii_lower(domain);
  char* out = nullptr;
  // Ownership is taken before the result is checked, so the buffer is freed on failure too.
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, IdnFree> owned(out);
  if (rc != IDN2_OK || !out) return std::nullopt;
  std::string r(out);
  if (r.empty()) return std::nullopt;
  return ascii_lower(r);
}

// Brackets mean IPv6; otherwise the host is percent-decoded, converted to ASCII, checked byte by
// byte, and read as IPv4 when its last label is numeric.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- the parser ------------------------------------------------------------

bool is_slash(char c) { return c == '/' || c == '\\'; }

// Parses the path, query and fragment of `rest` into `url`, appending to
// the segments it already has.  `rest` starts in the path state.
void parse_path_query_fragment(std::string_view rest, WebUrl& url) {
  // The buffer collects one segment until a slash of either kind, "?", "#" or the end. Example:
  // "a/./b/../c" gives the segments "a", "c".
  size_t i = 0;
  std::string buffer;
  for (;;) {
    const bool end = i >= rest.size();
    const char c = end ? '\0' : rest[i];
    if (end || is_slash(c) || c == '?' || c == '#') {
      if (is_double_dot(buffer)) {
        // ".." on an empty path does nothing, so "/../x" stays "/x".
        if (!url.path.empty()) url.path.pop_back();
        // At the end a dot segment leaves an empty segment, so "/a/b/.." serialises as "/a/".
        if (end || !is_slash(c)) url.path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end || !is_slash(c)) url.path.emplace_back();
      } else {
        url.path.push_back(percent_encode(buffer, kPathEncodeSet));
      }
      buffer.clear();
      if (end) return;
      ++i;
      // The query runs to the first "#"; the fragment takes everything after it.
      if (c == '?' || c == '#') {
        rest.remove_prefix(i);
        if (c == '?') {
          size_t hash = rest.find('#');
          url.query = percent_encode(rest.substr(0, hash), kSpecialQueryEncodeSet);
          if (hash == std::string_view::npos) return;
          rest.remove_prefix(hash + 1);
        }
        url.fragment = percent_encode(rest, kFragmentEncodeSet);
        return;
      }
      continue;
    }
    buffer += c;
    ++i;
  }
}

// The authority of a special URL, up to the first "/", "\", "?" or "#";
// `rest` is what follows it.
bool parse_authority(std::string_view& rest, WebUrl& url) {
  size_t end = rest.find_first_of("/\\?#");
  std::string_view auth = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  // The last "@" ends the credentials, so earlier ones belong to the user part; the password
  // starts after the first colon.
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    size_t colon = info.find(':');
    url.username = percent_encode(info.substr(0, colon), kUserinfoEncodeSet);
    if (colon != std::string_view::npos)
      url.password = percent_encode(info.substr(colon + 1), kUserinfoEncodeSet);
    auth.remove_prefix(at + 1);
  }
  // The port's colon is the first one outside brackets.
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    if (auth[i] == ']') in_brackets = false;
    if (auth[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  auto host = parse_host(auth.substr(0, colon));
  if (!host) return false;
  url.host = *host;
  url.port.reset();
  if (colon != std::string_view::npos) {
    std::string_view digits = auth.substr(colon + 1);
    // "host:" with nothing after the colon is the same as no port.
    if (!digits.empty()) {
      if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
      uint32_t port = 0;
      for (char d : digits) {
        port = port * 10 + static_cast<uint32_t>(d - '0');
        // Checked per digit, so a long digit run fails before it can overflow.
        if (port > 65535) return false;
      }
      if (port != default_port(url.scheme)) url.port = static_cast<uint16_t>(port);
    }
  }
  return true;
}

std::string_view skip_slashes(std::string_view s) {
  while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
  return s;
}

// The authority followed by the path start state.
std::optional<WebUrl> parse_from_authority(std::string_view rest, WebUrl url) {
  if (!parse_authority(rest, url)) return std::nullopt;
  // One separating slash goes, so the first path segment is not an empty one.
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  parse_path_query_fragment(rest, url);
  return url;
}

}  // namespace

// Credentials appear only when non-empty, while a query or fragment that is present but empty
// still writes its "?" or "#".
std::string WebUrl::serialize() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  for (const auto& seg : path) out += "/" + seg;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string WebUrl::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// Both optional scheme detection and resolution against base are handled here; a relative input
// without a base fails.
std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go
  // wherever they are.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
    input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view s = cleaned;

  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::optional<std::string> scheme;
  // Without a ":" after the letter run the whole input is relative, as in "page.html".
  if (!s.empty() && is_ascii_alpha(s.front())) {
    size_t i = 1;
    while (i < s.size() && (is_ascii_alnum(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
      ++i;
    if (i < s.size() && s[i] == ':') {
      scheme = ascii_lower(s.substr(0, i));
      s.remove_prefix(i + 1);
    }
  }

  if (scheme) {
    // Any other scheme, such as "mailto:", fails even with a base.
    if (!is_special_scheme(*scheme)) return std::nullopt;
    WebUrl url;
    url.scheme = *scheme;
    // "https:page" on an https page is relative to it; otherwise the
    // slashes (any number, either kind) lead to the authority.
    if (!(base && base->scheme == *scheme && !(s.size() >= 2 && s[0] == '/' && s[1] == '/')))
      return parse_from_authority(skip_slashes(s), std::move(url));
  } else if (!base) {
    return std::nullopt;
  }

  // Relative to the base.
  WebUrl url;
  url.scheme = base->scheme;
  // A single leading slash keeps the base authority and replaces the whole path.
  if (!s.empty() && is_slash(s.front())) {
    // "//host/x" takes only the base's scheme and parses a new authority.
    if (s.size() >= 2 && is_slash(s[1])) return parse_from_authority(skip_slashes(s), std::move(url));
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
    parse_path_query_fragment(s.substr(1), url);
    return url;
  }
  url.username = base->username;
  url.password = base->password;
  url.host = base->host;
  url.port = base->port;
  url.path = base->path;
  // An empty input gives the base without its fragment.
  if (s.empty()) {
    url.query = base->query;
    return url;
  }
  // "?q" keeps the base path, replaces the query and drops the fragment.
  if (s.front() == '?') {
    size_t hash = s.find('#');
    url.query = percent_encode(s.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                               kSpecialQueryEncodeSet);
    if (hash != std::string_view::npos)
      url.fragment = percent_encode(s.substr(hash + 1), kFragmentEncodeSet);
    return url;
  }
  // "#f" keeps the base path and query.
  if (s.front() == '#') {
    url.query = base->query;
    url.fragment = percent_encode(s.substr(1), kFragmentEncodeSet);
    return url;
  }
  // The last segment is dropped before appending: base "/a/b.html" with "c.html" gives
  // "/a/c.html", and base "/a/" drops its empty segment the same way.
  if (!url.path.empty()) url.path.pop_back();
  parse_path_query_fragment(s, url);
  return url;
}

}  // namespace tv
