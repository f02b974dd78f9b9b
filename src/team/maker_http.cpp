#include "team/maker_http.h"

#include <mutex>

#include "core/curl.h"
#include "platform/updater.h"

namespace tv {

namespace {

#ifdef TARVELO_TESTING
std::mutex g_routes_mu;
std::vector<std::string> g_routes;
std::string g_routes_ca;
#endif

struct Transfer {
  std::string body;
  size_t max_body = 0;
  bool over = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->over = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  return len;
}

// The reply's head has arrived when a status of the last response is known.
long response_status(CURL* c) {
  long status = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  return status;
}

Result<MakerReply> exchange(const MakerRequest& req) {
  ensure_curl();
  CurlEasy easy(curl_easy_init());
  if (!easy) return fail("the HTTP client could not be created");
  CURL* c = easy.get();

  CurlSlist headers;
  bool ok = true;
  if (req.post) ok = curl_slist_add(headers, "Content-Type: " + req.content_type);
  for (const auto& [k, v] : req.headers) ok = ok && curl_slist_add(headers, k + ": " + v);
  // No "Expect: 100-continue" pause before the body.
  ok = ok && curl_slist_add(headers, "Expect:");
  if (!ok) return fail("the HTTP client could not be created");

  std::optional<std::string> ca = ssl_cert_file_from_environment();
  CurlSlist connect_to;
#ifdef TARVELO_TESTING
  {
    std::lock_guard lk(g_routes_mu);
    for (const auto& r : g_routes)
      if (!curl_slist_add(connect_to, r)) return fail("the HTTP client could not be created");
    if (!g_routes_ca.empty()) ca = g_routes_ca;
  }
#endif

  Transfer t;
  t.max_body = req.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // https alone, on the request and on every redirect; certificates
  // verified; the proxy of the environment (libcurl's own reading of the
  // standard variables); one bound on the whole exchange.
  ok = curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count())) ==
           CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
       curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
       (!ca || curl_easy_setopt(c, CURLOPT_CAINFO, ca->c_str()) == CURLE_OK) &&
       (!connect_to || curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK);
  if (ok && req.post) {
    ok = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(req.body.size())) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data()) == CURLE_OK;
  }
  if (!ok) return fail("the HTTP client refused its settings");

  const CURLcode rc = curl_easy_perform(c);
  MakerReply reply;
  reply.status = response_status(c);
  if (rc != CURLE_OK) {
    // A failure after the head (the body broke off, ran out of time or
    // passed its limit) leaves the status standing.
    const bool head_arrived = reply.status > 0 && (t.over || rc == CURLE_PARTIAL_FILE ||
                                                   rc == CURLE_OPERATION_TIMEDOUT ||
                                                   rc == CURLE_RECV_ERROR ||
                                                   rc == CURLE_WRITE_ERROR);
    if (!head_arrived) return fail(describe_curl_failure(rc, errbuf));
    reply.complete = false;
  }
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace

MakerService default_maker_service() {
  MakerService svc;
  svc.http = exchange;
  svc.config_hosts = update_hosts();
  return svc;
}

#ifdef TARVELO_TESTING
void set_maker_http_test_routes(std::vector<std::string> connect_to, std::string ca_file) {
  std::lock_guard lk(g_routes_mu);
  g_routes = std::move(connect_to);
  g_routes_ca = std::move(ca_file);
}
#endif

}  // namespace tv
