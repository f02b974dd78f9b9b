/*
 * Checks addresses as text for the web view and the desktop. scheme_of reads a scheme by the RFC
 * 3986 grammar, and the public checks combine it with a size bound, a scan for control characters
 * and, for http and https, a GLib parse that must yield a non-empty host. classify_navigation
 * allows only the bridge's own origin and empty frames, and opens other web addresses externally
 * only when the user asked. local_paths_from_uri_list splits a uri-list into lines and keeps only
 * file URIs of this host.
 */
#include "platform/links.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "core/text.h"

namespace tv {

namespace {

constexpr size_t kMaxUrl = 8192;

// Covers bytes below 0x20 and DEL, so no CR, LF or NUL gets through to a parser or to another
// program.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Scheme in lower case, or empty when the text has none.
std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view s = uri.substr(0, colon);
  if (!is_ascii_alpha(s[0])) return {};
  for (char c : s)
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return {};
  return ascii_lower(s);
}

struct UriFree {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

bool same_origin(std::string_view uri, std::string_view origin) {
  if (uri.size() < origin.size()) return false;
  if (!istarts_with_ascii(uri, origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

bool is_web_url(std::string_view uri) {
  if (uri.size() > kMaxUrl || has_control(uri)) return false;
  std::string scheme = scheme_of(uri);
  if (scheme != "http" && scheme != "https") return false;
  std::string text(uri);
  std::unique_ptr<GUri, UriFree> u(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!u) return false;
  const char* host = g_uri_get_host(u.get());
  return host && *host;
}

NavDecision classify_navigation(std::string_view uri, std::string_view origin, bool user_initiated) {
  if (uri == "about:blank" || uri == "about:srcdoc") return NavDecision::allow;
  // An origin match is trusted only when the address has no control characters.
  if (!has_control(uri) && same_origin(uri, origin)) return NavDecision::allow;
  if (user_initiated && is_web_url(uri)) return NavDecision::open_external;
  return NavDecision::block;
}

bool url_openable(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrl || has_control(url)) return false;
  std::string scheme = scheme_of(url);
  if (scheme == "http" || scheme == "https") return is_web_url(url);
  // Needs something after the colon: "mailto:" alone (7 = 6 + 1) is refused. The uppercase form
  // "MAILTO:x" also passes, because the scheme is lowercased.
  if (scheme == "mailto" || scheme == "tel") return url.size() > scheme.size() + 1;
  return false;
}

std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < uri_list.size()) {
    size_t nl = uri_list.find('\n', pos);
    std::string_view line = uri_list.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    // The last line may lack a newline; pos then moves to the end and the loop stops.
    pos = nl == std::string_view::npos ? uri_list.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // Lines starting with '#' are uri-list comments.
    if (line.empty() || line.front() == '#' || scheme_of(line) != "file") continue;
    std::string text(line);
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(text.c_str(), &host, nullptr);
    // A missing host, an empty host or localhost in any case counts as this machine; URIs naming
    // other hosts are skipped.
    bool local = !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0;
    if (path && local && g_path_is_absolute(path)) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

}  // namespace tv
