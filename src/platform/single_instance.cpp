/*
 * Decides which process runs and lets later launches wake it. acquire takes an exclusive flock on
 * a lock file in a private folder. The winner becomes primary and owns the lock descriptor; a
 * loser connects to the folder's socket, sends "show" and expects "ok", retrying until a deadline.
 * The primary's listen binds that socket and runs a thread that polls it together with a wake
 * pipe. stop writes to the pipe, joins the thread, closes the descriptors and removes the socket.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/guard.h"

namespace tv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr int kIoTimeoutMs = 2000;
constexpr size_t kMaxMessage = 64;

// Only the last component is made with mode 0700. lstat then refuses a symlink in its place and a
// folder owned by another user, and any group or other bits found are cleared.
Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return failf("cannot create {}: {}", dir.string(), std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return failf("cannot read {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return failf("{} is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) return failf("{} belongs to another user", dir.string());
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return failf("cannot make {} private: {}", dir.string(), std::strerror(errno));
  return {};
}

Result<sockaddr_un> socket_address(const fs::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  // sun_path must hold the path and its terminating NUL, so a path as long as the field is
  // refused.
  if (s.size() >= sizeof a.sun_path) return failf("socket path too long: {}", s);
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the credentials of the process at the other end; any failure counts as a
  // different user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

void set_io_timeouts(int fd) {
  // 2000 ms becomes 2 seconds and 0 microseconds. A send or receive blocked longer than that
  // fails, so a stuck peer cannot hang either side.
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line of at most kMaxMessage bytes, without its newline; empty on
// time-out, end of stream or an over-long line.
std::string read_line(int fd) {
  std::string line;
  char c;
  // Reads one byte per recv, so nothing after the newline is consumed. With kMaxMessage 64, a
  // newline arriving as the 65th byte still returns the 64 bytes before it; a 65th byte that is
  // not a newline ends the loop with an empty answer.
  while (line.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

bool send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. Partial sends continue
    // from where they stopped.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Asks the runner to show its window; true when it said so.
bool hand_over(const fs::path& sock) {
  auto addr = socket_address(sock);
  if (!addr) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  set_io_timeouts(fd.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return false;
  if (!peer_is_us(fd.get())) return false;
  if (!send_all(fd.get(), "show\n")) return false;
  return read_line(fd.get()) == "ok";
}

}  // namespace

fs::path instance_dir(const fs::path& fallback) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // The variable is used only when it is set, non-empty and absolute.
  if (run && *run && fs::path(run).is_absolute()) return fs::path(run) / "com.quenmark.tarvelo";
  return fallback / "run";
}

Result<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    const fs::path& dir, int wait_ms) {
  TV_TRY(ensure_private_dir(dir));
  const fs::path lock = dir / kLockName;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // O_NOFOLLOW makes a symlink at the lock path fail the open. The file is opened again on each
    // try, and a descriptor that did not get the lock closes at the end of the iteration.
    UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return failf("cannot open {}: {}", lock.string(), std::strerror(errno));
    // The lock is non-blocking, so a held lock returns at once with EWOULDBLOCK instead of
    // waiting.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // The descriptor moves into the object, and the lock lasts as long as it stays open.
      std::unique_ptr<SingleInstance> me(new SingleInstance(dir, fd.release()));
      return std::pair{Role::primary, std::move(me)};
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return failf("cannot lock {}: {}", lock.string(), std::strerror(errno));
    if (hand_over(dir / kSocketName)) return std::pair{Role::handed_over, std::unique_ptr<SingleInstance>()};
    // The runner may still be starting (locked, not yet listening).
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("another Tarvelo is running but does not answer");
    // Tries repeat every 50 ms until the deadline, and each hand_over may itself run into the
    // two-second I/O timeouts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SingleInstance::~SingleInstance() {
  stop();
}

Status SingleInstance::listen(std::function<void()> on_show) {
  if (listen_fd_ >= 0) return fail("already listening");
  const fs::path sock = dir_ / kSocketName;
  TV_ASSIGN(sockaddr_un addr, socket_address(sock));
  ::unlink(sock.c_str());  // left over by a runner that died; we hold the lock
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failf("socket: {}", std::strerror(errno));
  // bind fails when the path already exists, which is why the old socket is unlinked first.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return failf("cannot bind {}: {}", sock.string(), std::strerror(errno));
  ::chmod(sock.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return failf("listen: {}", std::strerror(errno));
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
  // Descriptors are stored only after every step has succeeded; until then UniqueFd closes the
  // socket on an early return.
  listen_fd_ = fd.release();
  on_show_ = std::move(on_show);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
      // EINTR restarts the poll; any other poll error ends the thread.
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the wake pipe, which only stop writes, ends the thread before pending
      // connections are accepted.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One failed request must not end the listening: later launches
      // would find no one to hand over to.
      guarded("single-instance request", [&] { serve_one(c); });
      ::close(c);
    }
  });
  return {};
}

void SingleInstance::serve_one(int fd) {
  set_io_timeouts(fd);
  // A peer of another user is closed without an answer.
  if (!peer_is_us(fd)) return;
  if (read_line(fd) != "show") {
    send_all(fd, "no\n");
    return;
  }
  send_all(fd, "ok\n");
  // The answer is sent before on_show_ runs, so the launching process gets its "ok" whatever the
  // callback does.
  if (on_show_) on_show_();
}

void SingleInstance::stop() {
  if (thread_.joinable()) {
    char b = 1;
    // One byte makes the pipe readable and wakes the poll; the result of the write is ignored.
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &b, 1);
    thread_.join();
  }
  // Each descriptor is reset to -1, so a second stop, such as the destructor's after an explicit
  // call, closes nothing twice.
  for (int* f : {&listen_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*f >= 0) ::close(*f);
    *f = -1;
  }
  // The socket is removed only by an object that holds the lock.
  if (lock_fd_) ::unlink((dir_ / kSocketName).c_str());
}

}  // namespace tv
