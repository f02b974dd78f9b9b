#include "platform/bridge.h"

#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/files.h"
#include "core/guard.h"
#include "core/test_points.h"
#include "core/text.h"
#include "platform/assets.h"
#include "platform/bridge_connections.h"

namespace tv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLoopback = "127.0.0.1";
constexpr size_t kMaxBody = 64u * 1024u * 1024u;
// How long one call of the event-stream provider waits for an event before
// it hands control back (so a stopping server is noticed quickly).
constexpr int kEventPollMs = 200;

// The one value of a header that must occur at most once; nullopt when it
// is absent, "\n" (never a valid value) when it is given more than once.
std::optional<std::string> single_header(const httplib::Request& req, const char* name) {
  size_t n = req.get_header_value_count(name);
  if (n == 0) return std::nullopt;
  if (n > 1) return std::string("\n");
  return req.get_header_value(name);
}

// The token of an Authorization value "Bearer <token>", or empty.
std::string bearer_of(std::string_view value) {
  const std::string_view s = trim_ascii(value, kAsciiBlank);
  constexpr std::string_view scheme = "bearer ";
  if (s.size() <= scheme.size() || !istarts_with_ascii(s, scheme)) return {};
  return std::string(trim_ascii(s.substr(scheme.size()), kAsciiBlank));
}

// The token of an "Authorization: Bearer <token>" header, or empty.
std::string bearer_token(const httplib::Request& req) {
  auto v = single_header(req, "Authorization");
  if (!v) return {};
  return bearer_of(*v);
}

// The routes whose body is read: POST /invoke/<name> and /platform/<op>.
bool is_call_path(std::string_view path) {
  for (std::string_view prefix : {std::string_view("/invoke/"), std::string_view("/platform/")}) {
    if (path.size() > prefix.size() && path.starts_with(prefix) &&
        path.find('/', prefix.size()) == std::string_view::npos)
      return true;
  }
  return false;
}

// The declared body length: nullopt without the header; `bad` when it is
// given twice or is not a plain number.
std::optional<uint64_t> declared_length(const httplib::Request& req, bool& bad) {
  bad = false;
  auto v = single_header(req, "Content-Length");
  if (!v) return std::nullopt;
  const std::string_view s = trim_ascii(*v, kAsciiBlank);
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    bad = true;
    return std::nullopt;
  }
  return n;
}

// The request line and header fields of a raw head as the library reads
// them, for judging a request at the gate before any of its body is read.
httplib::Request request_of_head(std::string_view head) {
  httplib::Request req;
  const std::string_view line = trim_ascii_end(head.substr(0, head.find('\n')), "\r");
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return req;  // the library refuses it
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = httplib::detail::decode_url(req.target.substr(0, req.target.find('?')), false);
  for_each_head_field(head, [&](std::string_view name, std::string_view value) {
    req.headers.emplace(std::string(name), std::string(value));
  });
  return req;
}

// A call of a command of the pool or runtime mode: those wait on the
// network (a mail server, the lookups' services, the maker's service, the
// update host) or on long work for as long as that takes.  The main-mode
// ones are quick, as their one shared executor needs them to be.
bool is_long_call(const httplib::Request& req) {
  constexpr std::string_view kInvoke = "/invoke/";
  if (req.method != "POST" || !req.path.starts_with(kInvoke) || !is_call_path(req.path)) return false;
  const CommandSpec* spec = find_command_spec(req.path.substr(kInvoke.size()));
  return spec && spec->mode != Mode::main;
}

bool is_json_content_type(const httplib::Request& req) {
  auto v = single_header(req, "Content-Type");
  if (!v) return false;
  std::string_view s = *v;
  return iequals_ascii(trim_ascii(s.substr(0, s.find(';')), kAsciiBlank), "application/json");
}

// Event names and payloads are written on single SSE lines.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  return out;
}

std::optional<int> read_port_file(const std::filesystem::path& p) {
  std::ifstream f(p);
  if (!f) return std::nullopt;
  std::string text;
  std::getline(f, text, '\0');
  text = std::string(trim_ascii(text, kAsciiBlank));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  int port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Stores the port for the next launch (mode 0600, replaced atomically).  A
// failure only costs the reuse of the port next time, so it is not an error
// of the start.
void write_port_file(const std::filesystem::path& p, int port) {
  (void)write_private_file(p.string(), std::to_string(port) + "\n");
}

void plain_status(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

// Runs a route's handler; a throw is answered like the library's own
// exception handler does, and reported.
template <class F>
void guarded_route(const char* where, httplib::Response& res, F&& handle) {
  if (!guarded(where, false, [&] {
        handle();
        return true;
      }))
    plain_status(res, 500, "Internal error");
}

// The state of one open event stream.  Members are destroyed in reverse
// order: the subscription goes before the hub it unsubscribes from.
struct EventStream {
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<EventSubscription> sub;
  std::shared_ptr<std::atomic<bool>> stopping;
  std::chrono::milliseconds keep_alive{15000};
  Clock::time_point last_keep_alive = Clock::now();
};

}  // namespace

Bridge::Bridge(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<EventHub> events,
               std::filesystem::path data_dir)
    : dispatcher_(std::move(dispatcher)),
      events_(std::move(events)),
      data_dir_(std::move(data_dir)),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {}

Bridge::~Bridge() { stop(); }

std::string Bridge::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#t=" + token_;
}

std::string Bridge::content_security_policy() const {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: https: http:; font-src 'self' data: https:; "
         "connect-src 'self' ipc: http://127.0.0.1:" +
         std::to_string(port_) + "; frame-src 'self' about:";
}

Status Bridge::start() {
  if (server_) return fail("bridge already started");
  if (sodium_init() < 0) return fail("libsodium cannot be initialised");
  // A client that goes away mid-answer must cost a failed write, not the
  // process: the HTTP library writes without MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);

  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  token_ = hex;

  stopping_->store(false);
  server_ = std::make_unique<BridgeHttpServer>(limits_,
                                               [this](std::string_view head) { return plan_head(head); });
  auto& svr = *server_;
  // Only SO_REUSEADDR (restart past TIME_WAIT).  The library's default adds
  // SO_REUSEPORT, which would let a second process bind the same port.  The
  // listening socket must not leak into programs we launch, or they would
  // keep the port after we quit.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, ::fcntl(sock, F_GETFD) | FD_CLOEXEC);
  });
  svr.set_payload_max_length(kMaxBody);
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    plain_status(res, 500, "Internal error");
  });

  const auto port_file = data_dir_ / kPortFile;
  int port = -1;
  if (auto stored = read_port_file(port_file); stored && svr.bind_to_port(kLoopback, *stored))
    port = *stored;
  if (port < 0) {
    port = svr.bind_to_any_port(kLoopback);
    if (port <= 0) {
      server_.reset();
      return fail("bridge cannot bind 127.0.0.1");
    }
    write_port_file(port_file, port);
  }
  port_ = port;
  server_->widen_backlog();

  // Every response, refusals and 404s included, carries these.
  svr.set_default_headers({
      {"Content-Security-Policy", content_security_policy()},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  });

  // Both run before the library reads any of a body.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    bool refused = true;
    guarded_route("bridge request head", res, [&] { refused = refuse_before_body(req, res); });
    return refused ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });
  svr.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    bool refused = true;
    guarded_route("bridge request head", res, [&] { refused = refuse_before_body(req, res); });
    return refused ? res.status : 100;
  });
  svr.Post(R"(/invoke/([^/]+))", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& read) {
    guarded_route("bridge /invoke", res, [&] { handle_invoke(req, res, read); });
  });
  svr.Post(R"(/platform/([^/]+))", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& read) {
    guarded_route("bridge /platform", res, [&] { handle_platform(req, res, read); });
  });
  svr.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    guarded_route("bridge /events", res, [&] { handle_events(req, res); });
  });
  svr.Get(R"(/[^/]*)", [this](const httplib::Request& req, httplib::Response& res) {
    guarded_route("bridge asset", res, [&] { handle_asset(req, res); });
  });

  // The socket already listens: connections made from now on wait in the
  // backlog until the accept loop runs.  Wait for the loop itself, because
  // the library's stop() does nothing to a server that is not running yet.
  auto listener_done = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::thread([this, listener_done] {
    guarded("bridge listener", [this] { server_->listen_after_bind(); });
    listener_done->store(true);
  });
  while (!server_->is_running() && !listener_done->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->is_running()) {
    listener_.join();
    server_->close_connections();
    server_.reset();
    return fail("bridge cannot start serving");
  }
  return {};
}

void Bridge::stop() {
  if (!server_) return;
  stopping_->store(true);
  // start() returned only once the accept loop was running, so this reaches it.
  server_->stop();
  if (listener_.joinable()) listener_.join();
  server_->close_connections();
  server_.reset();
}

bool Bridge::token_ok(const std::string& presented) const {
  if (token_.empty() || presented.size() != token_.size()) return false;
  return sodium_memcmp(presented.data(), token_.data(), token_.size()) == 0;
}

bool Bridge::host_and_origin_ok(const httplib::Request& req) const {
  const std::string port = std::to_string(port_);
  auto host = single_header(req, "Host");
  if (!host) return false;
  const std::string h = ascii_lower(trim_ascii(*host, kAsciiBlank));
  if (h != "127.0.0.1:" + port && h != "localhost:" + port) return false;
  auto origin = single_header(req, "Origin");
  if (!origin) return true;
  const std::string o = ascii_lower(trim_ascii(*origin, kAsciiBlank));
  return o == "http://127.0.0.1:" + port || o == "http://localhost:" + port;
}

bool Bridge::head_carries_token(std::string_view head) const {
  const size_t eol = std::min(head.find('\n'), head.size());
  const std::string_view line = head.substr(0, eol);
  // The request line "<method> <target> HTTP/1.x": the event stream's
  // token is the query's t.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 != std::string_view::npos) {
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (size_t q = target.find('?'); q != std::string_view::npos) {
      std::string_view query = target.substr(q + 1);
      while (!query.empty()) {
        const size_t amp = std::min(query.find('&'), query.size());
        const std::string_view param = query.substr(0, amp);
        if (param.starts_with("t=") && token_ok(std::string(param.substr(2)))) return true;
        query.remove_prefix(std::min(amp + 1, query.size()));
      }
    }
  }
  bool carried = false;
  for_each_head_field(head, [&](std::string_view name, std::string_view value) {
    if (!carried && iequals_ascii(name, "authorization") && token_ok(bearer_of(value))) carried = true;
  });
  return carried;
}

HeadPlan Bridge::plan_head(std::string_view head) const {
  if (!head_carries_token(head)) return {HeadPlan::Pool::public_workers, 0};
  const httplib::Request req = request_of_head(head);
  const HeadPlan::Pool pool = req.method == "GET" && req.path == "/events" ? HeadPlan::Pool::stream_workers
                              : is_long_call(req)                          ? HeadPlan::Pool::long_call_workers
                                                                           : HeadPlan::Pool::page_workers;
  bool bad_length = false;
  const auto length = declared_length(req, bad_length);
  const bool chunked = req.has_header("Transfer-Encoding");
  if (!bad_length && !chunked && length.value_or(0) == 0) return {pool, 0};
  // A body the gate can read whole, of a request its head does not refuse
  // (a refusal is answered before the body is sent).  Any other body, the
  // refused ones included, is read (or dropped) by an upload worker.
  httplib::Response scratch;
  if (!bad_length && !chunked && !req.has_header("Expect") && length && *length <= limits_.gate_body_max &&
      !refuse_before_body(req, scratch))
    return {pool, static_cast<size_t>(*length)};
  return {HeadPlan::Pool::upload_workers, 0};
}

bool Bridge::refuse_before_body(const httplib::Request& req, httplib::Response& res) const {
  bool bad_length = false;
  const auto length = declared_length(req, bad_length);
  const bool has_body = bad_length || req.has_header("Transfer-Encoding") || (length && *length > 0);
  const bool sends_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                          req.method == "DELETE";
  auto refuse = [&](int status, const char* text) {
    if (has_body || (sends_body && !length)) BridgeHttpServer::close_after_answer(res);
    if (text)
      plain_status(res, status, text);
    else
      res.status = status;
    return true;
  };
  if (!(req.method == "POST" && is_call_path(req.path))) {
    // No other route takes a body: the answer is the one it always was,
    // before the body is read instead of after.
    if (sends_body) return refuse(404, nullptr);
    // A body the library never reads would be taken for the next request.
    if (has_body) BridgeHttpServer::close_after_answer(res);
    return false;
  }
  if (!host_and_origin_ok(req) || !token_ok(bearer_token(req))) return refuse(403, "Forbidden");
  if (!is_json_content_type(req)) return refuse(415, "Unsupported Media Type");
  if (bad_length) return refuse(400, "Bad Request");
  if (length && *length > kMaxBody) return refuse(413, "Payload Too Large");
  return false;
}

namespace {

// Reads a call's body, chunked or not, and stops as soon as it would pass
// the limit; nullopt when the request was answered instead.  Without a
// length and without a transfer coding there is no body.
std::optional<std::string> read_call_body(const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& read) {
  bool bad_length = false;
  const auto length = declared_length(req, bad_length);
  if (!req.has_header("Transfer-Encoding") && !length) return std::string();
  std::string body;
  if (length) body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kMaxBody)));
  bool too_large = false;
  const bool ok = read([&](const char* data, size_t n) {
    if (n > kMaxBody - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (ok && !too_large) return body;
  BridgeHttpServer::close_after_answer(res);
  if (too_large)
    plain_status(res, 413, "Payload Too Large");
  else
    plain_status(res, 400, "Bad Request");
  return std::nullopt;
}

}  // namespace

void Bridge::handle_invoke(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& read) {
  if (refuse_before_body(req, res)) return;
  auto body = read_call_body(req, res, read);
  if (!body) return;
  test_point("bridge-invoke");

  const std::string name = req.matches[1];
  std::string args = body->empty() ? std::string("{}") : std::move(*body);
  answer_call(
      [&](Reply reply) {
        if (!dispatcher_->dispatch(name, std::move(args), reply)) {
          Answer a;
          a.error = "Command " + name + " not found";
          reply(std::move(a));
        }
      },
      res);
}

void Bridge::handle_platform(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& read) {
  if (refuse_before_body(req, res)) return;
  auto read_body = read_call_body(req, res, read);
  if (!read_body) return;

  const std::string op = req.matches[1];
  const std::string body = read_body->empty() ? std::string("{}") : std::move(*read_body);
  answer_call(
      [&](Reply reply) {
        if (platform_) return platform_(op, body, reply);
        Answer a;
        a.error = "Operasi platform " + op + " tidak dikenal.";
        reply(std::move(a));
      },
      res);
}

void Bridge::answer_call(const std::function<void(Reply)>& call, httplib::Response& res) {
  // The reply may come on any thread, also after this handler gave up
  // waiting because the bridge stops; the shared state outlives both.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto future = promise->get_future();
  call([promise, answered](Answer a) {
    if (!answered->exchange(true)) promise->set_value(std::move(a));
  });
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (stopping_->load()) return plain_status(res, 503, "Service Unavailable");
  }
  Answer a = future.get();
  std::string body;
  if (a.ok) {
    body = "{\"ok\":" + (a.value_json.empty() ? std::string("null") : a.value_json) + "}";
  } else {
    json j = json::object();
    j["error"] = a.error;
    body = dump_json(j);
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json; charset=utf-8");
}

void Bridge::handle_events(const httplib::Request& req, httplib::Response& res) {
  if (!host_and_origin_ok(req)) return plain_status(res, 403, "Forbidden");
  std::string presented;
  if (req.get_param_value_count("t") == 1)
    presented = req.get_param_value("t");
  else if (req.get_param_value_count("t") == 0)
    presented = bearer_token(req);
  if (!token_ok(presented)) return plain_status(res, 403, "Forbidden");

  // Subscribed before the response headers go out, so nothing emitted once
  // the client sees the stream open is lost.
  auto stream = std::make_shared<EventStream>();
  stream->hub = events_;
  stream->sub = events_->subscribe();
  stream->stopping = stopping_;
  stream->keep_alive = keep_alive_;
  hold_stream(stream->sub);

  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream", [stream](size_t, httplib::DataSink& sink) {
        // A failure ends the stream; the page opens a new one.
        return guarded("bridge event stream", false, [&] {
          if (stream->stopping->load()) return false;
          std::string out;
          if (auto ev = stream->sub->next(kEventPollMs)) {
            do {
              out += "event: " + one_line(ev->name) + "\ndata: " + one_line(ev->payload_json) + "\n\n";
            } while (out.size() < 256 * 1024 && (ev = stream->sub->next(0)));
          }
          // Ended by a newer stream past the bound: the response ends as a
          // whole one does, after what was taken before the end.
          const bool ended = stream->sub->closed();
          if (!ended && Clock::now() - stream->last_keep_alive >= stream->keep_alive) {
            out += ": keep-alive\n\n";
            stream->last_keep_alive = Clock::now();
          }
          if (stream->stopping->load()) return false;
          // Nothing to say yet: no write (an empty one would end the stream).
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          if (ended) sink.done();
          return true;
        });
      });
}

void Bridge::hold_stream(const std::shared_ptr<EventSubscription>& sub) {
  std::lock_guard lk(streams_mu_);
  // A stream that ended lets its subscription go with its response.
  std::erase_if(streams_, [](const std::weak_ptr<EventSubscription>& s) { return s.expired(); });
  while (!streams_.empty() && streams_.size() >= std::max<size_t>(1, limits_.event_streams)) {
    if (auto oldest = streams_.front().lock()) oldest->close();
    streams_.pop_front();
  }
  streams_.push_back(sub);
}

void Bridge::handle_asset(const httplib::Request& req, httplib::Response& res) {
  const EmbeddedAsset* a = find_embedded_asset(req.path);
  if (!a) return plain_status(res, 404, "Not Found");
  const bool index = std::string_view(a->path) == "/" || std::string_view(a->path) == "/index.html";
  if (index) test_point("bridge-page");
  res.status = 200;
  res.set_header("Cache-Control", index ? "no-store" : "no-cache");
  // Already compressed: served through a provider with a length so the
  // library sends the bytes as they are and does not compress them again.
  res.set_header("Content-Encoding", "gzip");
  res.set_content_provider(a->gz_size, a->content_type,
                           [a](size_t offset, size_t length, httplib::DataSink& sink) {
                             return guarded("bridge asset writer", false, [&] {
                               if (offset > a->gz_size) return false;
                               length = std::min(length, a->gz_size - offset);
                               return sink.write(reinterpret_cast<const char*>(a->gz) + offset, length);
                             });
                           });
}

}  // namespace tv
