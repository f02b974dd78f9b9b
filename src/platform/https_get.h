#pragma once
// A bounded HTTPS GET on libcurl: https only, on the request and on every
// redirect; certificates verified; a connect time-out, a stall bound and an
// optional bound on the whole request; the body counted while it arrives
// and cut off at its limit, handed piece by piece to a sink (a string, a
// file).  Generic on purpose: the address, the limits, the headers and the
// sink are the caller's.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tv {

struct HttpsLimits {
  std::chrono::milliseconds connect{15'000};
  // The whole request (redirects and body included); zero: no such bound,
  // the stall bound still holds.
  std::chrono::milliseconds total{30'000};
  // No byte received for this long ends the request.
  std::chrono::milliseconds stall{30'000};
  size_t max_body = 1024 * 1024;
  long max_redirects = 5;
};

struct HttpsRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value", no CR or LF
  HttpsLimits limits;
};

// Takes the next piece of a body; an error ends the transfer with that text.
using BodySink = std::function<Status(std::string_view piece)>;

struct HttpsReply {
  long status = 0;         // of the last response, after redirects
  std::string final_url;   // where the redirects ended
  size_t body_bytes = 0;   // handed to the sink
};

// Requests `req.url`.  A response with a status of 400 or above is a reply
// (its status set, its body never read or given to the sink); the transfer
// fails with the client's description on a refused address or scheme, a
// certificate, a time-out, too many redirects, a body over `max_body`, or
// the sink's own error.
Result<HttpsReply> https_get(const HttpsRequest& req, const BodySink& sink);

// The same with the body collected in memory (up to `max_body`).
struct HttpsText {
  long status = 0;
  std::string body;
};
Result<HttpsText> https_get_text(const HttpsRequest& req);

#ifdef TARVELO_TESTING
// Test seam: requests for the named hosts go to loopback servers and trust
// the test CA.  `connect_to` entries are libcurl's
// "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; an empty CA file keeps the
// usual trust.  Empty values end the routing.  Whatever is routed, the
// testing build connects to loopback addresses only and refuses any other
// host before looking it up.  No setting reaches this.
void set_https_test_routes(std::vector<std::string> connect_to, std::string ca_file);
#endif

}  // namespace tv
