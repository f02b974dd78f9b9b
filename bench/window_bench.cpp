// Times the window mode of `tarvelo` from outside, as a user sees it start,
// under a private Xvfb (Unix socket only) with no window manager:
//   1. start to the top-level window mapped (its MapNotify on the root) and
//      to the first drawing in it (DAMAGE; a compositing desktop shows the
//      window then),
//   2. start to the page in the window making its first bridge call (the
//      first POST /invoke reaching the bridge),
// with an empty data folder (everything fresh each run, the web view's
// storage and cache included) and with a 100,000-message store (kept across
// runs, as a user's is), and the idle window process after it: resident
// memory and threads, and WebKit's helper processes.  The moments inside the
// program come from the testing build's named points
// (TARVELO_TEST_POINTS_FILE), stamped with the steady clock this program
// shares; they are shown as a breakdown.
//
// Run it inside tests/harness/with-keyring.sh (a private session bus and a
// Secret Service).  When tests/harness/fake_desktop_services.py is found (or
// named with --services) it runs on that bus as the desktop's tray watcher
// and notification server, as a desktop with a panel has them.  The store is
// made once by bench_store_bench unless --store names a data folder that
// already holds one.  As in the window tests, WebKit runs without its
// sandbox (a container has no namespaces for it) and without compositing (no
// GPU).  Prints figures; never fails the build.
//
// Usage: bench_window_bench [--binary PATH] [--store DIR] [--runs N] [--services PATH|none]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"

using namespace tv::bench;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIdentifier = "com.quenmark.tarvelo";
constexpr const char* kTitle = "Tarvelo - Desktop Email Client Outreach #1 Indonesia";
// The program's named points in the order they are passed.
constexpr const char* kPoints[] = {"window-module-loaded", "display-opened", "store-opened", "shell-created",
                                   "window-presented",     "page-load",      "bridge-page",  "bridge-invoke"};

std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The first file named `name` in PATH.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return fs::path(d) / name;
  return std::nullopt;
}

// One line a child writes to the pipe `fd` (Xvfb's display number).
std::string read_line(int fd, Clock::duration limit) {
  std::string s;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return s;
    s.push_back(c);
  }
  return s;
}

// A private X server for the runs and, on its bus, the desktop services.
class Desktop {
 public:
  std::string display;
  std::string problem;

  Desktop(const fs::path& work, const std::optional<fs::path>& services) {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) {
      problem = "Xvfb is not installed (package xvfb)";
      return;
    }
    // The write end stays open in Xvfb, which writes the display number to it.
    int p[2];
    if (::pipe(p) != 0) return;
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    const int log = ::open((work / "xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    xvfb_ = spawn_process({xvfb->string(), "-displayfd", std::to_string(p[1]), "-screen", "0", "1400x900x24",
                           "-nolisten", "tcp"},
                          environment_with({}), {Output::to_fd, log, true});
    ::close(p[1]);
    if (log >= 0) ::close(log);
    const std::string n = read_line(p[0], 20s);
    ::close(p[0]);
    if (n.empty()) {
      problem = "Xvfb did not start: " + read_file(work / "xvfb.log");
      return;
    }
    display = ":" + n;
    if (services) {
      const fs::path ready = work / "services.jsonl";
      services_ = spawn_process({"/usr/bin/python3", services->string(), ready.string()}, environment_with({}),
                                {Output::drop});
      const auto deadline = Clock::now() + 10s;
      while (read_file(ready).find("\"ready\"") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      if (read_file(ready).find("\"ready\"") == std::string::npos) problem = "the desktop services did not start";
    }
  }
  ~Desktop() {
    stop_child(services_, 5s);
    stop_child(xvfb_, 5s);
  }

 private:
  pid_t xvfb_ = -1, services_ = -1;
};

// Watches the root window for the program's top-level window: when it is
// mapped (the X server shows it) and when something is first drawn into it
// (DAMAGE), which is when a compositing desktop shows it.
class WindowWatch {
 public:
  explicit WindowWatch(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    // A window gone before it is asked its name is a window not matched.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int error_base = 0;
    damage_ = XDamageQueryExtension(dpy_, &damage_event_, &error_base);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    XSync(dpy_, False);
  }
  ~WindowWatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  bool has_damage() const { return damage_; }
  int fd() const { return ConnectionNumber(dpy_); }

  // Forgets the previous run's windows and drops what is queued.
  void reset() {
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
    for (Damage d : damages_) XDamageDestroy(dpy_, d);
    damages_.clear();
    window_ = 0;
    XSync(dpy_, False);
  }
  // Reads the queued events; true for `mapped` / `drawn` once they happened.
  void read(const char* title, bool& mapped, bool& drawn) {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == CreateNotify && damage_ && ev.xcreatewindow.parent == DefaultRootWindow(dpy_)) {
        damages_.push_back(XDamageCreate(dpy_, ev.xcreatewindow.window, XDamageReportNonEmpty));
      } else if (ev.type == MapNotify && !window_) {
        char* name = nullptr;
        if (XFetchName(dpy_, ev.xmap.window, &name) && name) {
          if (std::strcmp(name, title) == 0) window_ = ev.xmap.window;
          XFree(name);
        }
        mapped = mapped || window_ != 0;
      } else if (damage_ && ev.type == damage_event_ + XDamageNotify) {
        // Drawing into the window before it is mapped does not count.
        const auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&ev);
        if (window_ && d->drawable == window_) drawn = true;
      }
    }
  }

 private:
  Display* dpy_ = nullptr;
  bool damage_ = false;
  int damage_event_ = 0;
  std::vector<Damage> damages_;
  Window window_ = 0;
};

// The points file: name -> milliseconds after `t0`.
std::map<std::string, double> read_points(const fs::path& file, Clock::time_point t0) {
  std::map<std::string, double> out;
  std::istringstream lines(read_file(file));
  const auto t0_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = static_cast<double>(std::stoll(line.substr(space + 1)) - t0_ns) / 1e6;
  }
  return out;
}

struct Run {
  double mapped = 0, drawn = 0, first_call = 0;
  std::map<std::string, double> points;
  Idle idle;
  int helpers = 0;
  double helpers_rss_mb = 0;
};

struct Folders {
  fs::path home, data, cache, runtime;
};

std::optional<Run> run_once(const fs::path& binary, const Folders& f, const std::string& display, WindowWatch& x,
                            const fs::path& log) {
  const fs::path points = f.runtime.parent_path() / "points";
  fs::remove(points);
  fs::create_directories(f.runtime);
  ::chmod(f.runtime.c_str(), 0700);
  auto env = environment_with({{"DISPLAY", display},
                               {"WAYLAND_DISPLAY", ""},
                               {"HOME", f.home.string()},
                               {"XDG_DATA_HOME", f.data.string()},
                               {"XDG_CONFIG_HOME", (f.home / "config").string()},
                               {"XDG_CACHE_HOME", f.cache.string()},
                               {"XDG_RUNTIME_DIR", f.runtime.string()},
                               {"TARVELO_TEST_POINTS_FILE", points.string()},
                               {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                               {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                               {"NO_AT_BRIDGE", "1"},
                               {"GTK_A11Y", "none"}});
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  x.reset();
  const auto t0 = Clock::now();
  const pid_t pid = spawn_process({binary.string()}, std::move(env), {Output::to_fd, out, true});
  if (out >= 0) ::close(out);
  if (pid < 0) return std::nullopt;

  Run r;
  const auto deadline = t0 + 60s;
  bool mapped = false, drawn = !x.has_damage(), called = false;
  while ((!mapped || !drawn || !called) && Clock::now() < deadline) {
    pollfd p{x.fd(), POLLIN, 0};
    ::poll(&p, 1, called ? 100 : 2);
    const bool was_mapped = mapped, was_drawn = drawn;
    x.read(kTitle, mapped, drawn);
    if (mapped && !was_mapped) r.mapped = ms(Clock::now() - t0);
    if (drawn && !was_drawn) r.drawn = ms(Clock::now() - t0);
    if (!called && read_file(points).find("bridge-invoke ") != std::string::npos) called = true;
    if (wait_child(pid, 0s)) {
      std::fprintf(stderr, "the program ended early; its output is in %s\n", log.c_str());
      return std::nullopt;
    }
  }
  r.points = read_points(points, t0);
  if (!mapped || !drawn || !called) {
    std::fprintf(stderr, "no %s within 60 s; the program's output is in %s\n",
                 !mapped ? "window" : !drawn ? "drawing in the window" : "bridge call", log.c_str());
    stop_child(pid);
    return std::nullopt;
  }
  r.first_call = r.points["bridge-invoke"];
  // Idle: the page has done its start and the first background rounds ran.
  std::this_thread::sleep_for(4s);
  r.idle = idle_figures(pid);
  for (pid_t c : children_of(pid)) {
    r.helpers++;
    r.helpers_rss_mb += idle_figures(c).rss_mb;
  }
  stop_child(pid);
  // WebKit's helpers end once the program's connection to them is gone.
  const auto gone = Clock::now() + 5s;
  while (!children_of(pid).empty() && Clock::now() < gone) std::this_thread::sleep_for(20ms);
  return r;
}

void print_stat(const char* what, const std::vector<double>& v, const char* target = "") {
  std::printf("  %-34s median %7.1f ms, min %7.1f, max %7.1f%s (runs:", what, median(v),
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), target);
  for (double x : v) std::printf(" %.0f", x);
  std::printf(")\n");
}

void print_runs(const char* label, const std::vector<Run>& runs) {
  if (runs.empty()) {
    std::printf("%s: no run completed\n", label);
    return;
  }
  std::printf("%s (%zu runs):\n", label, runs.size());
  std::vector<double> mapped, drawn, called, rss, helpers_rss;
  for (const auto& r : runs) {
    mapped.push_back(r.mapped);
    drawn.push_back(r.drawn);
    called.push_back(r.first_call);
    rss.push_back(r.idle.rss_mb);
    helpers_rss.push_back(r.helpers_rss_mb);
  }
  print_stat("start to window mapped:", mapped);
  if (drawn.front() > 0) print_stat("start to first drawing in it:", drawn);
  print_stat("start to the page's first call:", called);
  std::printf("  inside the program (medians, ms from start):");
  for (const char* p : kPoints) {
    std::vector<double> v;
    for (const auto& r : runs)
      if (auto it = r.points.find(p); it != r.points.end()) v.push_back(it->second);
    if (!v.empty()) std::printf(" %s %.1f;", p, median(v));
  }
  std::printf("\n");
  const Run& last = runs.back();
  std::printf("  idle window process: resident median %.1f MB, threads %d, shared libraries %d; "
              "WebKit helpers %d, resident %.1f MB together\n",
              median(rss), last.idle.threads, last.idle.libraries, last.helpers, median(helpers_rss));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path binary = self_dir() / "tarvelo";
  fs::path store;
  std::optional<fs::path> services = self_dir().parent_path() / "tests" / "harness" / "fake_desktop_services.py";
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (a == "--store" && i + 1 < argc) store = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--services" && i + 1 < argc) {
      const std::string s = argv[++i];
      services = s == "none" ? std::nullopt : std::optional<fs::path>(s);
    } else {
      std::fprintf(stderr, "usage: %s [--binary PATH] [--store DIR] [--runs N] [--services PATH|none]\n", argv[0]);
      return 2;
    }
  }
  if (!fs::exists(binary)) {
    std::fprintf(stderr, "no program at %s (--binary)\n", binary.c_str());
    return 1;
  }
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "no session bus: run inside tests/harness/with-keyring.sh\n");
    return 1;
  }
  if (services && !fs::exists(*services)) services.reset();
  std::string tmpl = (fs::temp_directory_path() / "tarvelo-window-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path work = tmpl;

  int rc = 0;
  {
    Desktop desktop(work, services);
    WindowWatch x(desktop.display);
    if (!desktop.problem.empty() || !x.ok()) {
      std::fprintf(stderr, "%s\n", desktop.problem.empty() ? "cannot open the display" : desktop.problem.c_str());
      rc = 1;
    } else {
      std::printf("program: %s\ndisplay %s; desktop services: %s\n", binary.c_str(), desktop.display.c_str(),
                  services ? services->c_str() : "none");
      std::fflush(stdout);
      const fs::path log = work / "tarvelo.log";

      std::vector<Run> empty;
      for (int i = 0; i < runs; ++i) {
        const fs::path home = work / "empty";
        fs::remove_all(home);
        if (auto r = run_once(binary, {home, home / "data", home / "cache", home / "run"}, desktop.display, x, log))
          empty.push_back(std::move(*r));
      }
      print_runs("empty data folder", empty);
      std::fflush(stdout);

      if (store.empty()) store = work / "store";
      if (!ensure_store(store / kIdentifier)) {
        rc = 1;
      } else {
        const Folders f{work / "store-home", store, work / "store-home" / "cache", work / "store-home" / "run"};
        // The first start after the store was written settles it and fills
        // the web view's cache; it is shown but not counted.
        if (auto warm = run_once(binary, f, desktop.display, x, log))
          std::printf("100,000 messages, first start: window mapped %.1f ms, drawn %.1f ms, first call %.1f ms\n",
                      warm->mapped, warm->drawn, warm->first_call);
        std::vector<Run> full;
        for (int i = 0; i < runs; ++i)
          if (auto r = run_once(binary, f, desktop.display, x, log)) full.push_back(std::move(*r));
        print_runs("100,000 messages", full);
      }
    }
  }
  fs::remove_all(work);
  return rc;
}
