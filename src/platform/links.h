#pragma once
// Rules for where the web view may go and which addresses leave the program.
#include <string>
#include <string_view>
#include <vector>

namespace tv {

enum class NavDecision {
  allow,          // stays in the web view
  open_external,  // handed to the system's default browser
  block,
};

// `origin` is the bridge's own "http://127.0.0.1:<port>".  Only that origin
// (and the empty frames about:blank / about:srcdoc) loads in the web view;
// an http/https address elsewhere opens in the browser when the user asked
// for it (a click), and everything else is refused.
NavDecision classify_navigation(std::string_view uri, std::string_view origin, bool user_initiated);

// true for http:, https:, mailto: and tel: addresses that are well formed,
// bounded in size and free of control characters.
bool url_openable(std::string_view url);

// true when `uri` is an http or https address with a host.
bool is_web_url(std::string_view uri);

// The local files named by a text/uri-list (RFC 2483): file:// URIs of this
// host, decoded to absolute paths; comments and other URIs are skipped.
std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list);

}  // namespace tv
