#pragma once
// HTTP spoken byte by byte over loopback, for tests that need what a normal
// client will not do: a head sent slowly, a body that never ends, a body
// sent while the answer is already coming back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

namespace tv::test {

// A connected socket to 127.0.0.1:port (close-on-exec), or -1.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `data`, waiting at most `timeout` in all.
inline bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes or `timeout` passes; what arrived.
inline std::string read_until_close(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads until `done(what arrived)` holds, the peer closes or `timeout`
// passes; what arrived.
template <class Done>
std::string read_until_done(int fd, const Done& done, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (!done(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until what arrived contains `needle`, the peer closes or `timeout`
// passes; what arrived.
inline std::string read_until(int fd, std::string_view needle,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return read_until_done(
      fd, [needle](const std::string& out) { return out.find(needle) != std::string::npos; }, timeout);
}

// Whether the peer closed the connection within `timeout` (EOF or reset);
// any bytes that arrive first are dropped.
inline bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return true;
  }
}

struct StreamedRequest {
  size_t body_sent = 0;  // body bytes the peer took before it answered
  bool body_complete = false;
  std::string answer;  // what came back (at least the status line when any)
};

// Sends `head`, then a body of `body_size` bytes of `fill` (in chunked
// coding when `chunked`), and stops sending as soon as an answer arrives or
// the peer stops reading; then reads the answer until the peer closes or
// for at most a few seconds.
inline StreamedRequest stream_request(int fd, const std::string& head, size_t body_size, bool chunked,
                                      char fill = 'x',
                                      std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  StreamedRequest r;
  if (!send_all(fd, head)) return r;
  constexpr size_t kPiece = 1u << 20;
  const std::string piece(kPiece, fill);
  std::string pending;  // framed bytes of the current piece not yet sent
  size_t framed = 0;    // body bytes put into `pending` so far
  bool trailer_done = !chunked;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    if (pending.empty()) {
      if (framed < body_size) {
        const size_t n = std::min(kPiece, body_size - framed);
        if (chunked) {
          char size_line[32];
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
          pending = size_line + piece.substr(0, n) + "\r\n";
        } else {
          pending = piece.substr(0, n);
        }
        framed += n;
      } else if (!trailer_done) {
        pending = "0\r\n\r\n";
        trailer_done = true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) r.answer.append(buf, static_cast<size_t>(n));
      break;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;  // the peer stopped reading: the answer may still be there
      pending.erase(0, static_cast<size_t>(n));
      if (pending.empty()) r.body_sent = framed;
    }
    r.body_complete = framed == body_size && trailer_done && pending.empty();
  }
  r.answer += read_until_close(fd, std::chrono::seconds(5));
  return r;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long proc_status_kb(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace tv::test
