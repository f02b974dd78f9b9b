#include "platform/bridge_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/guard.h"
#include "core/text.h"

namespace tv {

namespace {

using Clock = std::chrono::steady_clock;

// Complete heads that wait for a public worker.  Beyond this a new one is
// closed at once: clients without the token cannot pile up connections
// behind the public workers either.
constexpr size_t kPublicBacklogMax = 64;
constexpr size_t kReadChunk = 16384;

// The request a worker thread serves now: set around the library's request
// processing so that handlers can ask for the connection to end.
thread_local bool* tl_close_after = nullptr;

int ms_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 60000));
}

// Waits until `fd` is ready for `events`, at most `timeout_ms`.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(v6->sin6_port);
  }
}

// One request's view of its connection for the library: first the bytes the
// gate already read (the head, maybe more), then the socket.  Every read
// waits at most `io` and never past the request's deadline; every write
// fails after `io` without progress.
class BridgeConnStream final : public httplib::Stream {
 public:
  BridgeConnStream(int fd, std::string pending, Clock::time_point deadline, std::chrono::milliseconds io)
      : fd_(fd), in_(std::move(pending)), deadline_(deadline), io_ms_(static_cast<int>(io.count())) {}

  bool is_readable() const override { return pos_ < in_.size() || wait_ready(fd_, POLLIN, read_wait_ms()); }
  bool is_writable() const override { return wait_ready(fd_, POLLOUT, io_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= in_.size()) {
      ssize_t n = fill();
      if (n <= 0) return n;
    }
    size_t k = std::min(size, in_.size() - pos_);
    std::copy_n(in_.data() + pos_, k, ptr);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait_ready(fd_, POLLOUT, io_ms_)) return -1;
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

  // Bytes read from the socket but not used by this request: the start of
  // the next one.
  std::string take_unread() { return in_.substr(std::min(pos_, in_.size())); }

 private:
  int read_wait_ms() const { return std::min(io_ms_, ms_until(deadline_, Clock::now())); }

  ssize_t fill() {
    in_.clear();
    pos_ = 0;
    char buf[kReadChunk];
    for (;;) {
      int wait = read_wait_ms();
      if (wait <= 0 || !wait_ready(fd_, POLLIN, wait)) return -1;
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in_.assign(buf, static_cast<size_t>(n));
        return n;
      }
      if (n == 0) return 0;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  int fd_;
  std::string in_;
  size_t pos_ = 0;
  Clock::time_point deadline_;
  int io_ms_;
};

// The library's accept loop hands each new connection to this queue; the
// connection goes straight to the gate, so accepting never waits.
class AcceptInline final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { guarded("bridge accept", fn); }
  void shutdown() override {}
};

size_t default_max_connections() {
  rlimit r{};
  size_t cur = ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 1024;
  return std::clamp<size_t>(cur / 4, 32, 256);
}

}  // namespace

void for_each_head_field(std::string_view head,
                         const std::function<void(std::string_view name, std::string_view value)>& field) {
  std::string_view rest = head.substr(std::min(head.find('\n'), head.size()));
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the line feed before the line
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    field(trim_ascii(line.substr(0, colon), " \t"), trim_ascii(line.substr(colon + 1), " \t\r"));
  }
}

struct BridgeHttpServer::Conn {
  explicit Conn(int s) : fd(s) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd;
  std::string buf;  // bytes of the next request read so far
  Clock::time_point since;
  std::optional<Clock::time_point> first_byte;
  size_t requests_left = 0;
  bool draining = false;  // refused: input is dropped until the close
  size_t drained = 0;
  // Reading a body at the gate: the length of head and body together, the
  // pool the request goes to once it is whole, when the head was complete,
  // and when bytes last came.
  size_t body_end = 0;
  HeadPlan::Pool pool = HeadPlan::Pool::page_workers;
  Clock::time_point head_done;
  Clock::time_point progress;
};

BridgeHttpServer::BridgeHttpServer(BridgeLimits limits, HeadClassifier plan)
    : limits_(limits), plan_(std::move(plan)) {
  if (limits_.max_connections == 0) limits_.max_connections = default_max_connections();
  new_task_queue = [] { return new AcceptInline(); };
  set_keep_alive_max_count(limits_.requests_per_connection);
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count()));
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Threads start as requests need them (a guarded task cannot end the
  // process by throwing).
  page_pool_ = std::make_unique<ThreadPool>(limits_.page_workers);
  long_call_pool_ = std::make_unique<ThreadPool>(limits_.long_call_workers);
  // One worker more than streams are held (Bridge ends the oldest past its
  // bound): a stream past the bound always finds a worker to end the
  // oldest from, and the oldest's worker then takes the next one waiting.
  stream_pool_ = std::make_unique<ThreadPool>(std::max<size_t>(1, limits_.event_streams) + 1);
  public_pool_ = std::make_unique<ThreadPool>(limits_.public_workers);
  upload_pool_ = std::make_unique<ThreadPool>(limits_.upload_workers);
  gate_ = std::thread([this] { guarded("bridge gate", [this] { run_gate(); }); });
}

BridgeHttpServer::~BridgeHttpServer() { close_connections(); }

void BridgeHttpServer::widen_backlog() {
  socket_t s = svr_sock_;
  if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
}

void BridgeHttpServer::close_connections() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    closing_.store(true);
    // Requests being served fail their next read or write at once.
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  if (gate_.joinable()) gate_.join();
  // Requests being served end (their connections are shut); queued ones
  // are dropped with their connection.
  page_pool_.reset();
  long_call_pool_.reset();
  stream_pool_.reset();
  public_pool_.reset();
  upload_pool_.reset();
  {
    std::lock_guard lk(mu_);
    inbox_.clear();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

void BridgeHttpServer::close_after_answer(httplib::Response& res) {
  if (tl_close_after) *tl_close_after = true;
  res.set_header("Connection", "close");
}

bool BridgeHttpServer::process_and_close_socket(socket_t sock) {
  // Connections must not leak into programs the process launches.
  ::fcntl(sock, F_SETFD, ::fcntl(sock, F_GETFD) | FD_CLOEXEC);
  // An answer goes out in several writes (head, then body).  With Nagle's
  // algorithm the body would wait for the acknowledgement of the head, which
  // the client delays by up to 40 ms on a kept-alive connection: every
  // request after a connection's first would pay that.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_shared<Conn>(sock);
  c->since = Clock::now();
  c->requests_left = std::max<size_t>(1, limits_.requests_per_connection);
  hand_to_gate(std::move(c));
  return true;
}

void BridgeHttpServer::hand_to_gate(ConnPtr c) {
  {
    std::lock_guard lk(mu_);
    if (closing_.load()) return;  // dropped: closed
    inbox_.push_back(std::move(c));
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

bool BridgeHttpServer::track_active(int fd, bool add) {
  std::lock_guard lk(mu_);
  if (!add) {
    active_.erase(fd);
    return true;
  }
  // Checked under the lock that close_connections() holds while it shuts
  // the active connections: a request either starts before, and is shut,
  // or sees the close and does not start.
  if (closing_.load()) return false;
  active_.insert(fd);
  return true;
}

BridgeHttpServer::ConnPtr BridgeHttpServer::dispatch(ConnPtr c, size_t head_len) {
  const std::string_view head(c->buf.data(), head_len);
  const HeadPlan plan = plan_ ? guarded("bridge head", HeadPlan{}, [&] { return plan_(head); }) : HeadPlan{};
  // The gate reads a body the plan gives it; the uploads' workers read
  // their own, and the public ones take none.
  const bool gate_reads_body =
      plan.pool != HeadPlan::Pool::upload_workers && plan.pool != HeadPlan::Pool::public_workers;
  const size_t body = gate_reads_body ? std::min(plan.body, limits_.gate_body_max) : 0;
  if (c->buf.size() < head_len + body) {
    c->body_end = head_len + body;
    c->pool = plan.pool;
    c->head_done = c->progress = Clock::now();
    return c;
  }
  submit(plan.pool, std::move(c));
  return nullptr;
}

void BridgeHttpServer::submit(HeadPlan::Pool pool, ConnPtr c) {
  auto serve_it = [this, c] { serve(c); };
  switch (pool) {
    case HeadPlan::Pool::page_workers:
      return page_pool_->submit(serve_it);
    case HeadPlan::Pool::long_call_workers:
      return long_call_pool_->submit(serve_it);
    case HeadPlan::Pool::stream_workers:
      return stream_pool_->submit(serve_it);
    case HeadPlan::Pool::upload_workers:
      return upload_pool_->submit(serve_it);
    case HeadPlan::Pool::public_workers:
      if (public_backlog_.fetch_add(1) >= kPublicBacklogMax) {
        public_backlog_.fetch_sub(1);
        return;  // dropped: closed
      }
      return public_pool_->submit([this, serve_it] {
        public_backlog_.fetch_sub(1);
        serve_it();
      });
  }
}

void BridgeHttpServer::serve(ConnPtr c) {
  if (!track_active(c->fd, true)) return;
  bool close_after = false;
  bool client_closes = false;
  const bool last = c->requests_left <= 1;
  bool ok = false;
  std::string unread;
  {
    BridgeConnStream strm(c->fd, std::move(c->buf), Clock::now() + limits_.request, limits_.io);
    c->buf.clear();
    tl_close_after = &close_after;
    ok = guarded("bridge request", false,
                 [&] { return process_request(strm, last, client_closes, {}); });
    tl_close_after = nullptr;
    unread = strm.take_unread();
  }
  track_active(c->fd, false);
  if (!ok || closing_.load()) return;
  const auto now = Clock::now();
  if (close_after) {
    // The answer is out; the client may still be sending the body.  Let
    // the gate read and drop it for a moment, so the client reads the
    // answer instead of a reset.
    ::shutdown(c->fd, SHUT_WR);
    c->draining = true;
    c->since = now;
    hand_to_gate(std::move(c));
    return;
  }
  if (client_closes || last) return;
  c->buf = std::move(unread);
  c->requests_left--;
  c->since = now;
  c->body_end = 0;
  c->first_byte.reset();
  if (!c->buf.empty()) c->first_byte = now;
  hand_to_gate(std::move(c));
}

void BridgeHttpServer::run_gate() {
  std::vector<ConnPtr> waiting;
  std::vector<pollfd> pfds;
  char scratch[kReadChunk];

  auto deadline_of = [&](const Conn& c) {
    if (c.draining) return c.since + limits_.linger;
    if (c.body_end) return std::min(c.head_done + limits_.request, c.progress + limits_.io);
    if (c.first_byte) return *c.first_byte + limits_.head;
    return c.since + limits_.idle;
  };
  // Hands the connection on when its buffer holds a whole head (`c` is
  // then empty, or reads its body here), or refuses it when the head is too
  // long (`c` is empty).
  auto take_head = [&](ConnPtr& c) {
    const size_t end = c->buf.find("\n\r\n");
    if (end != std::string::npos && end + 3 <= limits_.head_max) {
      c = dispatch(std::move(c), end + 3);
      return true;
    }
    if (end != std::string::npos || c->buf.size() > limits_.head_max) {
      static constexpr std::string_view kTooLarge =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] auto n = ::send(c->fd, kTooLarge.data(), kTooLarge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      c.reset();
      return true;
    }
    return false;
  };

  while (!closing_.load()) {
    {
      std::lock_guard lk(mu_);
      for (auto& c : inbox_) waiting.push_back(std::move(c));
      inbox_.clear();
    }
    auto now = Clock::now();
    // Pipelined bytes after a kept-alive request may already be a head.
    for (auto& c : waiting)
      if (!c->draining && !c->body_end && !c->buf.empty()) take_head(c);
    std::erase_if(waiting, [](const ConnPtr& c) { return !c; });
    // Over the limit the connections being closed go first, then those that
    // waited longest: a new connection (the page's) always gets in.  The
    // bodies read here have a limit of their own (the one that made no
    // progress longest goes), so neither kind crowds out the other.
    for (const bool bodies : {false, true}) {
      auto counted = [bodies](const ConnPtr& c) { return (c->body_end != 0) == bodies; };
      // Whether `a` goes before `b`.
      auto before = [bodies](const ConnPtr& a, const ConnPtr& b) {
        if (a->draining != b->draining) return a->draining;
        return bodies ? a->progress < b->progress : a->since < b->since;
      };
      while (static_cast<size_t>(std::count_if(waiting.begin(), waiting.end(), counted)) > limits_.max_connections) {
        auto victim = std::find_if(waiting.begin(), waiting.end(), counted);
        for (auto it = victim; it != waiting.end(); ++it)
          if (counted(*it) && before(*it, *victim)) victim = it;
        waiting.erase(victim);
      }
    }
    int timeout = 1000;
    std::erase_if(waiting, [&](const ConnPtr& c) {
      auto d = deadline_of(*c);
      if (d <= now) return true;
      timeout = std::min(timeout, ms_until(d, now));
      return false;
    });

    pfds.clear();
    pfds.push_back({wake_fd_, POLLIN, 0});
    for (const auto& c : waiting) pfds.push_back({c->fd, POLLIN, 0});
    int r = ::poll(pfds.data(), pfds.size(), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (pfds[0].revents) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
    }
    now = Clock::now();
    // pfds[i + 1] belongs to waiting[i]; nothing was added since the poll.
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (!pfds[i + 1].revents) continue;
      ConnPtr& c = waiting[i];
      // A body is read up to its end: what follows is the next request.
      const size_t want = c->draining   ? sizeof scratch
                          : c->body_end ? std::min(sizeof scratch, c->body_end - c->buf.size())
                                        : std::min(sizeof scratch, limits_.head_max + 1 - c->buf.size());
      ssize_t n = ::recv(c->fd, scratch, want, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        c.reset();
        continue;
      }
      if (c->draining) {
        c->drained += static_cast<size_t>(n);
        if (c->drained > limits_.linger_max) c.reset();
        continue;
      }
      c->buf.append(scratch, static_cast<size_t>(n));
      if (c->body_end) {
        c->progress = now;
        if (c->buf.size() >= c->body_end) {
          const HeadPlan::Pool pool = c->pool;
          submit(pool, std::move(c));
        }
        continue;
      }
      if (!c->first_byte) c->first_byte = now;
      take_head(c);
    }
    std::erase_if(waiting, [](const ConnPtr& c) { return !c; });
  }
  waiting.clear();
  std::lock_guard lk(mu_);
  inbox_.clear();
}

}  // namespace tv
