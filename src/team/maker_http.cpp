#include "team/maker_http.h"

#include <cstdlib>

#include "platform/http_agent.h"
#include "platform/updater.h"

namespace tv {

namespace {

// The maker's service is called as it always has been: https alone, at
// most ten redirects, no user agent, no "Expect: 100-continue" pause before
// a body, one bound on the whole exchange (its connecting included), an
// error status read with its body, and a body that breaks off or passes its
// limit handed back as incomplete.  An agent per exchange: the proxy of the
// environment is read afresh each time.
Result<MakerReply> exchange(const MakerRequest& req) {
  HttpAgentSettings settings;
  settings.connect_timeout = req.timeout;
  settings.request_timeout = req.timeout;
  settings.max_redirects = 10;
  settings.proxy = proxy_from_environment([](const char* n) { return std::getenv(n); });
  settings.user_agent.clear();

  HttpRequest r;
  r.method = req.post ? HttpMethod::post : HttpMethod::get;
  r.url = req.url;
  r.headers = req.headers;
  if (req.post) {
    r.content_type = req.content_type;
    r.body = req.body;
    r.headers.emplace_back("Expect", "");
  }
  r.max_body = req.max_body;
  r.overflow = BodyOverflow::truncate;
  r.https_only = true;
  r.error_status = ErrorStatus::reply_with_body;
  r.keep_cut_off = true;

  TV_ASSIGN(HttpResponse res, make_http_agent(std::move(settings)).send(r));
  return MakerReply{res.status, std::move(res.body), res.complete && !res.truncated};
}

}  // namespace

MakerService default_maker_service() {
  MakerService svc;
  svc.http = exchange;
  svc.config_hosts = update_hosts();
  return svc;
}

}  // namespace tv
