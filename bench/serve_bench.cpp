// Times `tarvelo --serve` from outside, as the page and the desktop see it:
//   1. start to bridge-ready (the TARVELO_URL line) with an empty data folder
//      and with a 100,000-message store, and the idle process after it:
//      resident memory, threads, shared libraries (GUI ones named);
//   2. the bridge's answer to a cheap command (list_accounts) on a fresh
//      connection and on a kept-alive one (the page's fetch calls reuse
//      connections).
// The store is made once by bench_store_bench (next to this program) unless
// --store names a data folder that already holds one.  Run it inside
// tests/harness/with-keyring.sh, as the program wants a Secret Service.
// Prints figures; never fails the build.
//
// Usage: bench_serve_bench [--binary PATH] [--store DIR] [--runs N] [--calls N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "core/text.h"

using namespace tv::bench;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIdentifier = "com.quenmark.tarvelo";
constexpr int kRequestsPerConnection = 5;  // the bridge's keep-alive count

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Served {
  pid_t pid = -1;
  int out = -1;
  double ready_ms = 0;
  int port = 0;
  std::string token;
};

// Starts `binary --serve` with XDG_DATA_HOME = `xdg` and waits for its URL.
std::optional<Served> start_serve(const fs::path& binary, const fs::path& xdg) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Served s;
  const auto t0 = Clock::now();
  s.pid = spawn_process({binary.string(), "--serve"}, environment_with({{"XDG_DATA_HOME", xdg.string()}}),
                        {Output::to_fd, pipe_fds[1]});
  ::close(pipe_fds[1]);
  if (s.pid < 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  s.out = pipe_fds[0];
  std::string text;
  const auto deadline = t0 + 30s;
  for (;;) {
    const size_t mark = text.find("TARVELO_URL ");
    const size_t eol = mark == std::string::npos ? mark : text.find('\n', mark);
    if (eol != std::string::npos) {
      s.ready_ms = ms(Clock::now() - t0);
      const std::string url = text.substr(mark + 12, eol - mark - 12);
      // http://127.0.0.1:<port>/#t=<token>
      const size_t colon = url.rfind(':'), slash = url.find('/', colon), t = url.find("#t=");
      if (colon == std::string::npos || slash == std::string::npos || t == std::string::npos) break;
      s.port = std::stoi(url.substr(colon + 1, slash - colon - 1));
      s.token = url.substr(t + 3);
      return s;
    }
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{s.out, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(s.out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::fprintf(stderr, "tarvelo --serve gave no address; output: %s\n", text.c_str());
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  ::close(s.out);
  return std::nullopt;
}

void stop_serve(Served& s) {
  stop_child(s.pid);
  ::close(s.out);
}

// One client connection; every request is written in one piece.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as browsers do
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends the request and reads one whole answer; false on any failure or
  // when the answer is not 200.
  bool call(const std::string& request, std::string* body_out = nullptr) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return false;
    std::string in;
    size_t head_end = std::string::npos, length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const std::string head = tv::ascii_lower(std::string_view(in).substr(0, head_end));
          const size_t cl = head.find("content-length:");
          if (cl == std::string::npos || !head.starts_with("http/1.1 200")) return false;
          length = std::stoul(head.substr(cl + 15));
        }
      }
      if (head_end != std::string::npos && in.size() >= head_end + 4 + length) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    if (body_out) *body_out = in.substr(head_end + 4, length);
    return true;
  }

 private:
  int fd_ = -1;
};

struct Latency {
  std::vector<double> fresh, kept;
  int failures = 0;
};

Latency measure_calls(const Served& s, int connections) {
  const std::string body = "{}";
  const std::string request = "POST /invoke/list_accounts HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                              "\r\nAuthorization: Bearer " + s.token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  Latency out;
  for (int c = 0; c < connections; ++c) {
    Client client(s.port);
    if (!client.ok()) {
      out.failures++;
      continue;
    }
    for (int r = 0; r < kRequestsPerConnection; ++r) {
      const auto t0 = Clock::now();
      if (!client.call(request)) {
        out.failures++;
        break;
      }
      (r == 0 ? out.fresh : out.kept).push_back(ms(Clock::now() - t0));
    }
  }
  return out;
}

struct StartFigures {
  std::vector<double> ready;
  std::vector<Idle> idle;
};

StartFigures measure_starts(const fs::path& binary, const fs::path& xdg, bool fresh_each, int runs,
                            const char* label, int calls) {
  StartFigures out;
  for (int i = 0; i < runs; ++i) {
    if (fresh_each) {
      fs::remove_all(xdg);
      fs::create_directories(xdg);
    }
    auto s = start_serve(binary, xdg);
    if (!s) return out;
    out.ready.push_back(s->ready_ms);
    if (i == 0 && calls > 0) {
      std::this_thread::sleep_for(500ms);
      const Latency l = measure_calls(*s, calls);
      std::printf("  list_accounts (%s): fresh connection median %.2f ms (p90 %.2f, n=%zu); "
                  "kept-alive median %.2f ms (p90 %.2f, n=%zu), target 2 ms; failures %d\n",
                  label, median(l.fresh), percentile(l.fresh, 0.9), l.fresh.size(), median(l.kept),
                  percentile(l.kept, 0.9), l.kept.size(), l.failures);
    }
    // Idle: the start-up work and the first background rounds are over.
    std::this_thread::sleep_for(3s);
    out.idle.push_back(idle_figures(s->pid));
    stop_serve(*s);
  }
  return out;
}

void print_starts(const char* label, const StartFigures& f) {
  if (f.ready.empty()) {
    std::printf("%s: no start\n", label);
    return;
  }
  std::printf("%s: start to bridge-ready median %.1f ms, min %.1f, max %.1f (target 100 ms; runs:", label,
              median(f.ready), *std::min_element(f.ready.begin(), f.ready.end()),
              *std::max_element(f.ready.begin(), f.ready.end()));
  for (double r : f.ready) std::printf(" %.0f", r);
  std::printf(")\n");
  std::vector<double> rss;
  for (const auto& i : f.idle) rss.push_back(i.rss_mb);
  const Idle& last = f.idle.back();
  std::printf("  idle: resident median %.1f MB (target 60 MB), threads %d, shared libraries %d, GUI libraries %zu",
              median(rss), last.threads, last.libraries, last.gui.size());
  for (size_t i = 0; i < std::min<size_t>(4, last.gui.size()); ++i) std::printf(" %s", last.gui[i].c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path binary = self_dir() / "tarvelo";
  fs::path store;
  int runs = 7;
  int calls = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (a == "--store" && i + 1 < argc) store = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--calls" && i + 1 < argc) calls = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--binary PATH] [--store DIR] [--runs N] [--calls N]\n", argv[0]);
      return 2;
    }
  }
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no program at %s (--binary)\n", binary.c_str());
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "tarvelo-serve-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path work = tmpl;

  std::printf("program: %s\n", binary.c_str());
  print_starts("empty data folder", measure_starts(binary, work / "empty", true, runs, "no account", calls));

  if (store.empty()) store = work / "store";
  if (!ensure_store(store / kIdentifier)) return 1;
  // The first start after the store was written settles it (checkpoints,
  // the index check); it is shown but not counted.
  {
    auto warm = measure_starts(binary, store, false, 1, "", 0);
    if (!warm.ready.empty()) std::printf("100,000 messages, first start: %.1f ms\n", warm.ready[0]);
  }
  print_starts("100,000 messages", measure_starts(binary, store, false, runs, "three accounts", calls));

  fs::remove_all(work);
  return 0;
}
