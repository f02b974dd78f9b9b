#include "platform/http_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "core/curl.h"
#include "core/guard.h"
#include "core/text.h"
#include "platform/public_address.h"

namespace tv {

namespace {

// Idle handles kept per agent; each keeps its own live connections.
constexpr size_t kMaxIdleHandles = 8;

#ifdef TARVELO_TESTING
std::mutex g_routes_mu;
std::vector<std::string> g_connect_to;
std::string g_test_ca;
#endif

bool has_control_char(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A proxy address is valid when it parses as a URL of a proxy scheme with a
// host.  A value without a scheme is read as http, as the usual clients do.
bool is_valid_proxy(std::string_view value) {
  if (value.empty() || has_control_char(value)) return false;
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  CurlUrl u(curl_url());
  if (!u) return false;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (ok) {
    std::string_view s(scheme);
    ok = s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" ||
         s == "socks5h";
  }
  curl_free(scheme);
  curl_free(host);
  return ok;
}

std::string too_large_text(size_t max) {
  return fmt::format("the response is larger than {} bytes", max);
}

// A transfer that ended with `rc` after a response head with `status` broke
// off in the body of the final response.  A redirect's head does not count:
// the failure may have come on the way to the next address.
bool broke_off_in_body(CURLcode rc, long status) {
  const bool final_head = status >= 200 && (status < 300 || status >= 400);
  return final_head && (rc == CURLE_PARTIAL_FILE || rc == CURLE_OPERATION_TIMEDOUT ||
                        rc == CURLE_RECV_ERROR);
}

// What one transfer takes in while it runs.
struct Transfer {
  std::string body;
  const BodySink* sink = nullptr;
  size_t max_body = 0;
  size_t received = 0;
  bool over_limit = false;
  std::optional<std::string> sink_error;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* userp) {
  // Returning less than was offered aborts the transfer; that is how a body
  // over its limit, or one the sink refuses, stops being read.
  return guarded("HTTP body", size_t{0}, [&]() -> size_t {
    auto* t = static_cast<Transfer*>(userp);
    const size_t n = size * nmemb;
    const size_t room = t->max_body - t->received;
    const size_t take = n > room ? room : n;
    if (take > 0) {
      if (t->sink) {
        if (auto s = (*t->sink)(std::string_view(data, take)); !s) {
          t->sink_error = s.error();
          return 0;
        }
      } else {
        t->body.append(data, take);
      }
      t->received += take;
    }
    if (n > room) {
      t->over_limit = true;
      return 0;
    }
    return n;
  });
}

#ifdef TARVELO_TESTING
bool is_loopback_address(const sockaddr* a) {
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

// The testing build opens connections to loopback addresses only, whatever
// a redirect or a lookup says.
curl_socket_t open_loopback_only(void*, curlsocktype, curl_sockaddr* addr) {
  if (!is_loopback_address(&addr->addr)) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// A host the testing build may look up: a loopback name or literal, or one
// that a route sends to a loopback server.
bool reachable_in_tests(const std::string& url, const std::vector<std::string>& routes) {
  CurlUrl u(curl_url());
  // An address libcurl cannot read fails on its own, with its reason.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK)
    return true;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return true;
  std::string host(raw);
  curl_free(raw);
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return std::any_of(routes.begin(), routes.end(),
                     [&](const std::string& r) { return r.rfind(host + ":", 0) == 0; });
}
#endif

// --- connections to public addresses only ---------------------------------

// What the connection callbacks of a public-only request need to judge.
struct AddressGate {
  CURL* handle = nullptr;
  bool proxied = false;
  const std::vector<std::string>* routes = nullptr;
};

std::string host_of(std::string_view url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return {};
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return {};
  std::string host(raw);
  curl_free(raw);
  return host;
}

// The host of the URL the handle is about to connect for (the current
// step of a redirect chain).
std::string current_host(CURL* handle) {
  char* url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return {};
  return host_of(url);
}

// The testing build reaches its fixture servers on loopback through
// routes; those hosts alone are exempt.
bool routed_test_host(const AddressGate& g) {
#ifdef TARVELO_TESTING
  if (!g.routes || g.routes->empty()) return false;
  const std::string host = current_host(g.handle);
  if (host.empty()) return false;
  for (const auto& r : *g.routes)
    if (r.rfind(host + ":", 0) == 0) return true;
  return false;
#else
  (void)g;
  return false;
#endif
}

curl_socket_t open_public_only(void* clientp, curlsocktype, curl_sockaddr* addr) {
  return guarded("HTTP connection", CURL_SOCKET_BAD, [&]() -> curl_socket_t {
    const auto& g = *static_cast<AddressGate*>(clientp);
    if (!g.proxied && !is_public_address(&addr->addr) && !routed_test_host(g))
      return CURL_SOCKET_BAD;
#ifdef TARVELO_TESTING
    if (!is_loopback_address(&addr->addr)) return CURL_SOCKET_BAD;
#endif
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  });
}

// What is judged before each request of a chain is sent, on the connection
// it will use (a fresh one or one kept alive).
struct ChainRules {
  CURL* handle = nullptr;
  // Behind a proxy the proxy resolves the names; an address written into
  // the URL is all that can be judged.
  bool judge_url_host = false;
  // A POST stays with this host; empty: any host.
  std::string post_host;
  // The host a redirect of the POST pointed at, when it was refused.
  std::string refused_host;
};

int check_next_request(void* clientp, char*, char*, int, int) {
  return guarded("HTTP connection", int{CURL_PREREQFUNC_ABORT}, [&]() -> int {
    auto& k = *static_cast<ChainRules*>(clientp);
    const std::string host = current_host(k.handle);
    if (k.judge_url_host) {
      const bool local_name = iequals_ascii(host, "localhost") || iends_with_ascii(host, ".localhost");
      if (local_name || is_public_address_text(host) == false) return CURL_PREREQFUNC_ABORT;
    }
    if (!k.post_host.empty() && !iequals_ascii(host, k.post_host)) {
      k.refused_host = host;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  });
}

}  // namespace

struct HttpAgent::Shared {
  HttpAgentSettings settings;
  std::vector<std::string> connect_to;
  std::optional<std::string> ca_file;
  // DNS answers and TLS sessions are shared between the copies through one
  // share object; connections live in the handles of the idle pool (libcurl
  // does not share a connection cache between threads safely).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  CurlShare share;
  std::mutex idle_mu;
  std::vector<CurlEasy> idle;  // declared after the share: cleaned up first

  CurlEasy take_handle() {
    {
      std::lock_guard lk(idle_mu);
      if (!idle.empty()) {
        CurlEasy h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h.get());
        return h;
      }
    }
    return CurlEasy(curl_easy_init());
  }

  void give_back(CurlEasy h) {
    std::lock_guard lk(idle_mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  auto* s = static_cast<HttpAgent::Shared*>(userp);
  s->locks[static_cast<size_t>(data) % s->locks.size()].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* userp) {
  auto* s = static_cast<HttpAgent::Shared*>(userp);
  s->locks[static_cast<size_t>(data) % s->locks.size()].unlock();
}

}  // namespace

std::optional<std::string> proxy_from_environment(
    const std::function<const char*(const char*)>& getenv) {
  ensure_curl();
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = getenv(name);
    if (v && is_valid_proxy(v)) return std::string(v);
  }
  return std::nullopt;
}

HttpAgent make_http_agent() {
  HttpAgentSettings s;
  s.proxy = proxy_from_environment([](const char* n) { return std::getenv(n); });
  return make_http_agent(std::move(s));
}

HttpAgent make_http_agent(HttpAgentSettings settings) {
  ensure_curl();
  auto s = std::make_shared<HttpAgent::Shared>();
  s->settings = std::move(settings);
  s->ca_file = ssl_cert_file_from_environment();
#ifdef TARVELO_TESTING
  {
    std::lock_guard lk(g_routes_mu);
    s->connect_to = g_connect_to;
    if (!g_test_ca.empty()) s->ca_file = g_test_ca;
  }
#endif
  // Without a share object the agent still works, only without shared DNS
  // answers and TLS sessions.
  s->share.reset(curl_share_init());
  if (s->share) {
    bool ok = curl_share_setopt(s->share.get(), CURLSHOPT_LOCKFUNC, share_lock) == CURLSHE_OK &&
              curl_share_setopt(s->share.get(), CURLSHOPT_UNLOCKFUNC, share_unlock) == CURLSHE_OK &&
              curl_share_setopt(s->share.get(), CURLSHOPT_USERDATA, s.get()) == CURLSHE_OK &&
              curl_share_setopt(s->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(s->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) ==
                  CURLSHE_OK;
    if (!ok) s->share.reset();
  }
  return HttpAgent(std::move(s));
}

const HttpAgentSettings& HttpAgent::settings() const { return s_->settings; }

Result<HttpResponse> HttpAgent::send(const HttpRequest& req) const {
  if (has_control_char(req.url)) return fail("URL contains control characters");
  for (const auto& [name, value] : req.headers)
    if (name.empty() || has_control_char(name) || has_control_char(value) ||
        name.find(':') != std::string::npos)
      return failf("invalid request header `{}`", name);
  const bool post = req.method == HttpMethod::post;
  if (post && has_control_char(req.content_type)) return fail("invalid content type");

  Shared& s = *s_;
#ifdef TARVELO_TESTING
  if (!reachable_in_tests(req.url, s.connect_to))
    return fail("the testing build reaches loopback hosts only");
#endif
  CurlEasy h = s.take_handle();
  if (!h) return fail("libcurl could not create a handle");
  CURL* c = h.get();

  CurlSlist headers;
  for (const auto& [name, value] : req.headers)
    if (!curl_slist_add(headers, name + ": " + value)) return fail("out of memory");
  // A POST without a stated type would go as a form.
  if (post && !curl_slist_add(headers, "Content-Type: " + (req.content_type.empty()
                                                              ? std::string("application/octet-stream")
                                                              : req.content_type)))
    return fail("out of memory");
  CurlSlist connect_to;
  for (const auto& entry : s.connect_to)
    if (!curl_slist_add(connect_to, entry)) return fail("out of memory");

  Transfer t;
  t.max_body = req.max_body;
  if (req.sink) t.sink = &req.sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  const auto& cfg = s.settings;
  const char* protocols = req.https_only ? "https" : "http,https";
  const auto timeout = req.timeout.value_or(cfg.request_timeout);
  const long stall_s =
      req.stall ? std::max<long>(1, static_cast<long>((req.stall->count() + 999) / 1000)) : 0;
  const bool fail_on_overflow = req.overflow == BodyOverflow::fail;
  const bool status_is_reply = req.error_status == ErrorStatus::reply;
  AddressGate gate{c, cfg.proxy.has_value(), &s.connect_to};
  const bool gated = req.public_addresses_only;
  ChainRules chain{c, gated && gate.proxied, post ? host_of(req.url) : std::string(), {}};
  // A POST whose host cannot be read is refused by libcurl with its reason.
  const bool check_chain = chain.judge_url_host || !chain.post_host.empty();
  bool ok =
      curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
      (post ? curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(req.body.size())) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data()) == CURLE_OK
            : curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK) &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, cfg.max_redirects) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(cfg.connect_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
      (!stall_s || (curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK)) &&
      // A body announced as too long is refused before it is read.
      (!fail_on_overflow || curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                                             static_cast<curl_off_t>(req.max_body)) == CURLE_OK) &&
      (!status_is_reply || curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK) &&
      // A null user agent is libcurl's "send none".
      curl_easy_setopt(c, CURLOPT_USERAGENT,
                       cfg.user_agent.empty() ? nullptr : cfg.user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      // The proxy is chosen once, by the agent: "" keeps libcurl from
      // reading the environment on its own, and with a proxy no host is
      // exempt from it.
      curl_easy_setopt(c, CURLOPT_PROXY, cfg.proxy ? cfg.proxy->c_str() : "") == CURLE_OK &&
      (!cfg.proxy || curl_easy_setopt(c, CURLOPT_NOPROXY, "") == CURLE_OK) &&
      (!s.share || curl_easy_setopt(c, CURLOPT_SHARE, s.share.get()) == CURLE_OK) &&
      (!s.ca_file || curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file->c_str()) == CURLE_OK) &&
#ifdef TARVELO_TESTING
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_loopback_only) == CURLE_OK &&
#endif
      (!connect_to || curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK) &&
      // Set after the testing build's own connection rule, which it keeps.
      (!gated || (curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_public_only) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &gate) == CURLE_OK)) &&
      (!check_chain || (curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, check_next_request) == CURLE_OK &&
                        curl_easy_setopt(c, CURLOPT_PREREQDATA, &chain) == CURLE_OK));
  if (!ok) return fail("libcurl refused the request settings");

  CURLcode rc = curl_easy_perform(c);
  HttpResponse r;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* eff = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) r.final_url = eff;
  // What the handle points at goes before it is pooled; it must not keep
  // pointing there.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, nullptr);
  if (post) curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  s.give_back(std::move(h));

  r.body_bytes = t.received;
  if (!chain.refused_host.empty())
    return failf("a POST is not sent on to another host ({})", chain.refused_host);
  if (status_is_reply && rc == CURLE_HTTP_RETURNED_ERROR && r.status >= 400) return r;
  if (t.sink_error) return fail(*t.sink_error);
  if (t.over_limit) {
    if (fail_on_overflow) return fail(too_large_text(req.max_body));
    r.truncated = true;
  } else if (rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(too_large_text(req.max_body));
  } else if (rc != CURLE_OK) {
    if (!req.keep_cut_off || !broke_off_in_body(rc, r.status))
      return fail(describe_curl_failure(rc, errbuf));
    r.complete = false;
  }
  if (r.status >= 400 && req.error_status != ErrorStatus::reply_with_body)
    return failf("HTTP status {}", r.status);
  r.body = std::move(t.body);
  return r;
}

#ifdef TARVELO_TESTING
void set_http_test_routes(std::vector<std::string> connect_to, std::string ca_file) {
  std::lock_guard lk(g_routes_mu);
  g_connect_to = std::move(connect_to);
  g_test_ca = std::move(ca_file);
}
#endif

}  // namespace tv
