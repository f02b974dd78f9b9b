#pragma once
// Web addresses of the site scan: parsing and resolving http and https
// links by the URL standard's rules (the same rules browsers apply to the
// links of a page), with international host names turned into their ASCII
// form by libidn2.  Other schemes are not parsed: a link to one resolves
// to nothing, which is what the scan wants of "mailto:" and "javascript:".
// Pure functions; any thread may call them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  // The serialised host: an ASCII domain in lower case, a dotted IPv4
  // address, or an IPv6 address in brackets.
  std::string host;
  std::optional<uint16_t> port;  // none for the scheme's default port
  std::vector<std::string> path;  // the segments, already percent-encoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL standard's serialisation.
  std::string serialize() const;
  // Scheme, "://", host, and ":" with the port when it is not the default.
  std::string origin() const;
};

// Parses `input` as an absolute http or https address, or resolves it
// against `base` when it is relative.  Nothing when it does not parse, or
// when it names another scheme.
std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base = nullptr);

}  // namespace tv
