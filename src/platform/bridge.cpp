#include "platform/bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/guard.h"
#include "core/text.h"
#include "platform/assets.h"

namespace tv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLoopback = "127.0.0.1";
// Every open event stream holds one worker thread for its whole life; the
// pool must stay well above the number of streams so that commands and
// assets are still served while streams are open.
constexpr size_t kWorkerThreads = 48;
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

// The token of an "Authorization: Bearer <token>" header, or empty.
std::string bearer_token(const httplib::Request& req) {
  auto v = single_header(req, "Authorization");
  if (!v) return {};
  const std::string_view s = trim_ascii(*v, kAsciiBlank);
  constexpr std::string_view scheme = "bearer ";
  if (s.size() <= scheme.size() || !istarts_with_ascii(s, scheme)) return {};
  return std::string(trim_ascii(s.substr(scheme.size()), kAsciiBlank));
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
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::string text = std::to_string(port) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) ::unlink(tmp.c_str());
}

void plain_status(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

// The HTTP library's workers: a request whose handling throws past our own
// guards (in the library's parsing or writing) ends alone, not the process.
class GuardedWorkers : public httplib::ThreadPool {
 public:
  using httplib::ThreadPool::ThreadPool;
  void enqueue(std::function<void()> fn) override {
    httplib::ThreadPool::enqueue([fn = std::move(fn)] { guarded("bridge request", fn); });
  }
};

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
  server_ = std::make_unique<httplib::Server>();
  auto& svr = *server_;
  svr.new_task_queue = [] { return new GuardedWorkers(kWorkerThreads); };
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

  // Every response, refusals and 404s included, carries these.
  svr.set_default_headers({
      {"Content-Security-Policy", content_security_policy()},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  });

  svr.Post(R"(/invoke/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    guarded_route("bridge /invoke", res, [&] { handle_invoke(req, res); });
  });
  svr.Post(R"(/platform/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    guarded_route("bridge /platform", res, [&] { handle_platform(req, res); });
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

void Bridge::handle_invoke(const httplib::Request& req, httplib::Response& res) {
  if (!host_and_origin_ok(req) || !token_ok(bearer_token(req)))
    return plain_status(res, 403, "Forbidden");
  if (!is_json_content_type(req)) return plain_status(res, 415, "Unsupported Media Type");

  const std::string name = req.matches[1];
  const std::string args = req.body.empty() ? std::string("{}") : req.body;
  answer_call(
      [&](Reply reply) {
        if (!dispatcher_->dispatch(name, args, reply)) {
          Answer a;
          a.error = "Command " + name + " not found";
          reply(std::move(a));
        }
      },
      res);
}

void Bridge::handle_platform(const httplib::Request& req, httplib::Response& res) {
  if (!host_and_origin_ok(req) || !token_ok(bearer_token(req)))
    return plain_status(res, 403, "Forbidden");
  if (!is_json_content_type(req)) return plain_status(res, 415, "Unsupported Media Type");

  const std::string op = req.matches[1];
  const std::string body = req.body.empty() ? std::string("{}") : req.body;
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
          if (Clock::now() - stream->last_keep_alive >= stream->keep_alive) {
            out += ": keep-alive\n\n";
            stream->last_keep_alive = Clock::now();
          }
          if (stream->stopping->load()) return false;
          // Nothing to say yet: return without writing (an empty write would
          // end the stream).
          if (out.empty()) return true;
          return sink.write(out.data(), out.size());
        });
      });
}

void Bridge::handle_asset(const httplib::Request& req, httplib::Response& res) {
  const EmbeddedAsset* a = find_embedded_asset(req.path);
  if (!a) return plain_status(res, 404, "Not Found");
  const bool index = std::string_view(a->path) == "/" || std::string_view(a->path) == "/index.html";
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
