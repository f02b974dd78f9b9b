/*
 * Runs one HTTPS GET on a new libcurl handle per call. https_get checks the header lines, sets
 * every bound and the https-only rule as handle options, and streams the body through on_body,
 * which counts each piece against max_body and passes it to the caller's sink; a Transfer on the
 * stack keeps the count and any reason the body was cut off. After the transfer the outcome is
 * chosen in a fixed order: a status of 400 or above first, then the Transfer's own error, then a
 * size refusal, then any other libcurl failure. https_get_text wraps it with a sink that appends
 * to a string. In the testing build the routes are copied under a mutex for each request, and both
 * hosts and socket addresses are held to loopback.
 */
#include "platform/https_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/curl.h"

namespace tv {

namespace {

// Used by both on_body and the CURLE_FILESIZE_EXCEEDED case, so either size check fails with the
// same text.
std::string too_large_text(size_t max) { return fmt::format("the response is larger than {} bytes", max); }

// State for one transfer, handed to on_body as its write data; it lives on https_get's stack for
// the whole curl_easy_perform call.
struct Transfer {
  const BodySink* sink = nullptr;
  size_t max = 0;
  // Bytes accepted so far. It never exceeds max, so `max - received` in on_body cannot wrap.
  size_t received = 0;
  std::optional<std::string> error;  // the reason the transfer was cut off
};

// This is libcurl's write callback. Returning fewer bytes than it was given (here 0) aborts the
// transfer with a write error, and https_get then reports the text kept in `error`. Example: with
// max 1024, received 1000 and a 40-byte piece, 40 > 24, so the piece is refused before the sink
// sees any of it.
size_t on_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (len > t->max - t->received) {
    t->error = too_large_text(t->max);
    return 0;
  }
  t->received += len;
  // `received` is raised before the sink runs, so body_bytes also counts a piece the sink
  // rejected.
  if (auto s = (*t->sink)(std::string_view(data, len)); !s) {
    t->error = s.error();
    return 0;
  }
  return len;
}

// A CR or LF inside a header line could start a second header line.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

#ifdef TARVELO_TESTING
struct TestRoutes {
  std::vector<std::string> connect_to;
  std::string ca_file;
};
std::mutex g_routes_mu;
TestRoutes g_routes;

// Returns a copy, so a request keeps the routes it started with even if they are replaced while it
// runs.
TestRoutes test_routes() {
  std::lock_guard lk(g_routes_mu);
  return g_routes;
}

bool loopback_address(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// The testing build opens connections to loopback addresses only.
curl_socket_t open_loopback_only(void*, curlsocktype, curl_sockaddr* addr) {
  // Returning CURL_SOCKET_BAD makes libcurl treat the connection attempt as failed.
  if (!loopback_address(&addr->addr)) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// A host the testing build may look up: a loopback name or literal, or one
// that a route sends to a loopback server.
bool reachable_in_tests(const std::string& url, const TestRoutes& routes) {
  CurlUrl u(curl_url());
  // A URL that does not parse is let through, so the transfer fails with libcurl's own message.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return true;  // the client says why
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return true;
  std::string host(raw);
  curl_free(raw);
  // curl_url_get returns an IPv6 host with its brackets, hence the "[::1]" form.
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return std::any_of(routes.connect_to.begin(), routes.connect_to.end(),
                     [&](const std::string& r) { return r.rfind(host + ":", 0) == 0; });
}
#endif

}  // namespace

#ifdef TARVELO_TESTING
void set_https_test_routes(std::vector<std::string> connect_to, std::string ca_file) {
  std::lock_guard lk(g_routes_mu);
  g_routes = {std::move(connect_to), std::move(ca_file)};
}
#endif

Result<HttpsReply> https_get(const HttpsRequest& req, const BodySink& sink) {
  ensure_curl();
  CurlEasy h(curl_easy_init());
  if (!h) return fail("libcurl could not make a handle");
  CURL* c = h.get();

  CurlSlist headers;
  // Every header line is checked before any option is set, so a bad header fails the call with
  // nothing sent.
  for (const auto& line : req.headers) {
    if (has_line_break(line)) return fail("a request header holds a line break");
    if (!curl_slist_add(headers, line)) return fail("libcurl could not allocate a header");
  }

  Transfer t{&sink, req.limits.max_body, 0, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {};
  // Rounds up to whole seconds, with at least 1. Example: 1500 ms gives 2499 / 1000 = 2; 0 ms
  // gives 0, which is raised to 1.
  const long stall_s = std::max<long>(1, static_cast<long>((req.limits.stall.count() + 999) / 1000));
  // The options are chained with &&, so the first one libcurl refuses skips the rest and the
  // request fails unsent. LOW_SPEED_LIMIT 1 with LOW_SPEED_TIME stall_s ends a transfer that
  // averages under 1 byte per second for that long. MAXFILESIZE refuses early a body whose
  // announced length exceeds max_body, while on_body covers bodies with no announced length.
  // FAILONERROR stops at a status of 400 or above before the body is written.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, req.limits.max_redirects) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(req.limits.connect.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.limits.total.count())) ==
                CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(req.limits.max_body)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_USERAGENT, "Tarvelo") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  // A CA file named by the environment replaces the default trust; in the testing build a route's
  // CA file replaces that in turn.
  auto ca = ssl_cert_file_from_environment();
#ifdef TARVELO_TESTING
  const TestRoutes routes = test_routes();
  // Checked before perform, so a host that is neither loopback nor routed is refused before any
  // name lookup.
  if (!reachable_in_tests(req.url, routes))
    return fail("the testing build reaches loopback hosts only");
  if (!routes.ca_file.empty()) ca = routes.ca_file;
  CurlSlist connect_to;
  for (const auto& r : routes.connect_to)
    if (!curl_slist_add(connect_to, r)) ok = false;
  ok = ok && curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_loopback_only) == CURLE_OK &&
       (!connect_to || curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK);
#endif
  if (ok && ca) ok = curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str()) == CURLE_OK;
  if (!ok) return fail("libcurl refused the request settings");

  const CURLcode rc = curl_easy_perform(c);
  HttpsReply reply;
  // Stays 0 when no response head arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  char* final_url = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url)
    reply.final_url = final_url;
  reply.body_bytes = t.received;
  // FAILONERROR's error is turned into a reply rather than a failure. It is tested first, so a
  // status of 400 or above wins over every other cause.
  if (rc == CURLE_HTTP_RETURNED_ERROR && reply.status >= 400) return reply;
  // Tested before rc, because on_body's abort shows up from libcurl only as a generic write error.
  if (t.error) return fail(*t.error);
  if (rc == CURLE_FILESIZE_EXCEEDED) return fail(too_large_text(req.limits.max_body));
  if (rc != CURLE_OK) return fail(describe_curl_failure(rc, errbuf));
  return reply;
}

Result<HttpsText> https_get_text(const HttpsRequest& req) {
  HttpsText out;
  TV_ASSIGN(auto reply, https_get(req, [&out](std::string_view piece) -> Status {
              out.body.append(piece);
              return {};
            }));
  out.status = reply.status;
  // Ensures a reply with an error status never carries body text.
  if (out.status >= 400) out.body.clear();
  return out;
}

}  // namespace tv
