#pragma once
// How team mode reaches the maker's services: one exchange function (the
// transport) and the time-outs of the three kinds of request.  The
// commands, the upload and its timer take a MakerService by value, so tests
// hand in shorter time-outs; the program uses default_maker_service().
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tv {

struct MakerRequest {
  bool post = false;  // else GET
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;  // POST only
  std::string body;          // POST only
  std::chrono::milliseconds timeout{25'000};  // the whole exchange
  size_t max_body = 1024 * 1024;
};

struct MakerReply {
  long status = 0;
  std::string body;
  // false when the body broke off after the reply's head had arrived (a
  // broken connection, the time-out, or more than max_body bytes): the
  // status stands, the body is not to be trusted.
  bool complete = true;
};

// One exchange.  Only https is used, on the request and on every redirect;
// a status of 400 or above is a reply, its body read as any other.  Fails
// with the client's description only when no reply head arrived.  The
// program's exchange goes through the shared HTTP agent, so tests route it
// with set_http_test_routes.
using MakerHttp = std::function<Result<MakerReply>(const MakerRequest&)>;

struct MakerService {
  MakerHttp http;
  std::chrono::milliseconds api_timeout{25'000};
  std::chrono::milliseconds config_timeout{15'000};
  std::chrono::milliseconds signup_timeout{30'000};
  // The base addresses of the remote configuration, the primary first.
  std::vector<std::string> config_hosts;
};

// The program's service: the shared HTTP agent as transport, the fixed
// time-outs, the maker's update hosts.
MakerService default_maker_service();

}  // namespace tv
