#pragma once
// The program's one HTTP client: the domain and sender lookups, the update
// check and download, and the JSON calls of the maker's service all go
// through it.  An agent has fixed settings (time-outs, redirect limit, the
// proxy of the environment, a user agent); each request says what it needs
// on top: its method and body, how long its body may be and where it goes,
// how long the request may take or stall, whether only https may serve it,
// what a status of 400 or above means, and whether a body that breaks off
// is still a response.  Every request and every
// redirect is limited to http and https (or https alone), a POST follows
// redirects on its own host only (its body, or the GET it turns into,
// never goes to a host the caller did not name), certificates are
// verified, and every body is counted while it arrives.
//
// An agent is a value; its copies share the settings and the pool of
// connections, and any number of threads may use them at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tv {

inline constexpr std::string_view kHttpUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0 Safari/537.36 Tarvelo/0.4";

struct HttpAgentSettings {
  std::chrono::milliseconds connect_timeout{8'000};
  // One request as a whole: resolving, connecting, every redirect, sending
  // and reading the complete response.  A request may set its own.
  std::chrono::milliseconds request_timeout{15'000};
  long max_redirects = 6;
  // The proxy that serves every request; none: direct.
  std::optional<std::string> proxy;
  // Empty: the requests carry no User-Agent header at all.
  std::string user_agent{kHttpUserAgent};
};

// The proxy of the environment: the first of ALL_PROXY, all_proxy,
// HTTPS_PROXY, https_proxy, HTTP_PROXY and http_proxy that is set and holds
// a valid proxy address (http, https or socks, with a host; a bare
// "host:port" is taken as http).  `getenv` is the variable reader.
std::optional<std::string> proxy_from_environment(
    const std::function<const char*(const char*)>& getenv);

enum class HttpMethod { get, post };

// What happens when a body is longer than its limit.
enum class BodyOverflow {
  fail,      // the request fails ("the response is larger than N bytes")
  truncate,  // the body ends at the limit and the rest is not read
};

// What a final status of 400 or above means.
enum class ErrorStatus {
  fail,             // the request fails with "HTTP status N"
  reply,            // a response with that status; its body is not read
  reply_with_body,  // a response with that status; its body read as any other
};

// Takes the next piece of a body; an error ends the transfer with that text.
using BodySink = std::function<Status(std::string_view piece)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // POST only: the body sent and its Content-Type.
  std::string body;
  std::string content_type;

  size_t max_body = 1024 * 1024;
  BodyOverflow overflow = BodyOverflow::fail;
  // When set, the body goes piece by piece to the sink and the response's
  // `body` stays empty; the limit still holds.
  BodySink sink;

  // Replaces the agent's request time-out for this request; zero: no bound
  // on the whole (a stall bound should then be set).
  std::optional<std::chrono::milliseconds> timeout;
  // No byte received for this long ends the request (whole seconds,
  // rounded up).
  std::optional<std::chrono::milliseconds> stall;
  // Only https serves the request and its redirects.
  bool https_only = false;
  ErrorStatus error_status = ErrorStatus::fail;
  // When the body breaks off after the final response's head has arrived
  // (the connection ends early, the time-out or the stall bound), the
  // response stands with its status and the part received, marked
  // incomplete; otherwise the request fails.
  bool keep_cut_off = false;
  // Connect only to public addresses (platform/public_address.h), judged on
  // each address as it is connected, so that redirects and names that
  // resolve differently on a second look are held to it too; the request
  // opens its own connections rather than reuse one nobody judged.  Behind
  // a proxy the proxy is connected (the user's choice) and only an address
  // written into the URL can be judged.  In the testing build the routed
  // test hosts are exempt.
  bool public_addresses_only = false;
};

struct HttpResponse {
  std::string final_url;  // after redirects
  long status = 0;
  std::string body;         // empty when a sink took it
  size_t body_bytes = 0;    // collected or handed to the sink
  bool truncated = false;   // BodyOverflow::truncate cut the body at its limit
  bool complete = true;     // false: the body broke off (keep_cut_off)
};

class HttpAgent {
 public:
  // Sends the request.  Fails with the client's description on a transport
  // failure, a time-out or stall, too many redirects, a scheme it does not
  // allow (also as a redirect target), a POST redirected to another host
  // ("a POST is not sent on to another host (HOST)", nothing is sent
  // there), a body over its limit (when it is to
  // fail), the sink's error, a body that breaks off (unless the request keeps
  // it), or a status of 400 or above ("HTTP status 404") unless the request
  // takes that as a reply.
  Result<HttpResponse> send(const HttpRequest& request) const;

  const HttpAgentSettings& settings() const;

  struct Shared;

 private:
  explicit HttpAgent(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
  friend HttpAgent make_http_agent(HttpAgentSettings settings);
};

// A new agent with the fixed settings and the proxy of the environment.
// Never fails.
HttpAgent make_http_agent();
// A new agent with other settings.
HttpAgent make_http_agent(HttpAgentSettings settings);

#ifdef TARVELO_TESTING
// Test seam: agents made after this call send their requests for the named
// hosts to loopback servers and trust the test CA.  `connect_to` entries
// are libcurl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; an empty CA
// file keeps the usual trust.  Calling it with empty values ends the
// routing.  Whatever is routed, the testing build connects to loopback
// addresses only and refuses a host that is neither a loopback name nor
// routed before looking it up ("the testing build reaches loopback hosts
// only").  Only the testing build has it; no setting reaches it.
void set_http_test_routes(std::vector<std::string> connect_to, std::string ca_file);
#endif

}  // namespace tv
