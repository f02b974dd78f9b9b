#pragma once
// The command bridge: a loopback HTTP server that serves the embedded
// interface, answers POST /invoke/<command> through the dispatcher and
// POST /platform/<op> through the platform layer, and streams back-end
// events as Server-Sent Events on GET /events.
//
// Security: bound to 127.0.0.1 only; a fresh random token per launch guards
// /invoke and /events (compared in constant time); requests whose Host is
// not the bridge's own address or whose Origin is foreign get 403; no CORS
// header is ever sent.  /platform has exactly the checks of /invoke.  Those
// checks are made on the request head, before any of a body is read; a body
// is read up to the size limit and no further.  How connections are held is
// in bridge_connections.h.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/dispatcher.h"
#include "core/events.h"
#include "core/result.h"

namespace httplib {
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace tv {

class BridgeHttpServer;
struct HeadPlan;

// The bounds on the bridge's connections (see bridge_connections.h).
struct BridgeLimits {
  // A connection with no byte of a next request for this long is closed
  // (a fresh one and a kept-alive one alike).
  std::chrono::milliseconds idle{5000};
  // A request head must be complete this long after its first byte.
  std::chrono::milliseconds head{3000};
  size_t head_max = 64 * 1024;
  // All reads of one request (its body) must be done within this.
  std::chrono::milliseconds request{30000};
  // A single read or write that makes no progress for this long fails.
  std::chrono::milliseconds io{5000};
  // A refused request's unread input is dropped for at most this long (and
  // `linger_max` bytes) before the connection is closed.
  std::chrono::milliseconds linger{1000};
  size_t linger_max = 4 * 1024 * 1024;
  // Connections waiting between requests; 0: a quarter of the descriptor
  // limit, at least 32 and at most 256.
  size_t max_connections = 0;
  size_t requests_per_connection = 5;
  // The page's quick commands (the main mode) and platform operations.
  size_t page_workers = 40;
  // The commands that wait on the network or on long work (the pool and
  // runtime modes); as many as the dispatcher runs at once, a call beyond
  // them waits here for a worker.
  size_t long_call_workers = 32;
  // Event streams held open at once; a stream opened past them ends the
  // oldest, which the page's event source opens again if it is still
  // there.  They have workers of their own.
  size_t event_streams = 16;
  size_t public_workers = 8;
  // A command's body up to this size is read by the connection gate, so a
  // slow one never holds a worker; a longer one (an attachment) is read by
  // one of the `upload_workers`.  At most `max_connections` bodies are read
  // at the gate at once.
  size_t gate_body_max = 1024 * 1024;
  size_t upload_workers = 8;
};

// Answers one platform operation (name, JSON body) exactly once, on any
// thread, possibly long after the call returned.
using PlatformHandler =
    std::function<void(const std::string& op, const std::string& body, const Reply& reply)>;

class Bridge {
 public:
  // The file in the data folder that keeps the port across launches, so the
  // web view's storage (keyed by origin) survives restarts.
  static constexpr const char* kPortFile = "bridge-port";

  Bridge(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<EventHub> events,
         std::filesystem::path data_dir);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1 (the stored port when it is free, else a new one, which
  // is then stored), makes a fresh token and starts serving.  Requests are
  // accepted as soon as this returns.
  Status start();
  // Set before start(); without one every platform operation is unknown.
  void set_platform_handler(PlatformHandler handler) { platform_ = std::move(handler); }
  // Stops serving; open event streams end.  Safe to call more than once.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:<port>/#t=<token>"
  std::string url() const;
  // The Content-Security-Policy header value sent with every response.
  std::string content_security_policy() const;

#ifdef TARVELO_TESTING
  // Shortens the keep-alive period of event streams opened after the call.
  void set_keep_alive_for_testing(std::chrono::milliseconds period) { keep_alive_ = period; }
  // Before start().
  void set_limits_for_testing(BridgeLimits limits) { limits_ = limits; }
#endif

 private:
  bool host_and_origin_ok(const httplib::Request& req) const;
  bool token_ok(const std::string& presented) const;
  // Whether a raw request head carries the token (the page's workers).
  bool head_carries_token(std::string_view head) const;
  // Where the connection gate sends a complete request head.
  HeadPlan plan_head(std::string_view head) const;
  // Answers, from the head alone, a request whose body must not be read.
  bool refuse_before_body(const httplib::Request& req, httplib::Response& res) const;
  void handle_invoke(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& read);
  void handle_platform(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& read);
  // Runs `call` with a reply and writes its one answer as {"ok"} / {"error"}.
  void answer_call(const std::function<void(Reply)>& call, httplib::Response& res);
  void handle_events(const httplib::Request& req, httplib::Response& res);
  // Counts a new event stream in, ending the oldest ones past the bound.
  void hold_stream(const std::shared_ptr<EventSubscription>& sub);
  void handle_asset(const httplib::Request& req, httplib::Response& res);

  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<EventHub> events_;
  PlatformHandler platform_;
  std::filesystem::path data_dir_;
  BridgeLimits limits_;
  std::unique_ptr<BridgeHttpServer> server_;
  std::thread listener_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::chrono::milliseconds keep_alive_{15000};
  // The event streams open now, oldest first.
  std::mutex streams_mu_;
  std::deque<std::weak_ptr<EventSubscription>> streams_;
  int port_ = 0;
  std::string token_;
};

}  // namespace tv
