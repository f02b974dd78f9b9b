#pragma once
// Child processes of the benchmarks: starting one, waiting for it within a
// bound, stopping it, and reading an idle one's figures from /proc.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The folder of the running benchmark (the build folder, next to tarvelo).
inline fs::path self_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// This process's environment with `overrides` in place of the same names
// (an empty value removes the name).
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name(*e, eq ? static_cast<size_t>(eq - *e) : std::strlen(*e));
    if (std::none_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; }))
      out.emplace_back(*e);
  }
  for (const auto& [name, value] : overrides)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

// Where a child's standard output goes.
struct Output {
  enum Kind { inherit, drop, to_fd } kind = inherit;
  int fd = -1;  // to_fd: this descriptor (standard error follows when `both`)
  bool both = false;
};

// Starts args[0] (a path) with `env` (all of it; see environment_with); -1
// when it cannot be started.
inline pid_t spawn_process(std::vector<std::string> args, std::vector<std::string> env, Output out = {}) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out.kind == Output::drop) posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (out.kind == Output::to_fd) {
    posix_spawn_file_actions_adddup2(&fa, out.fd, STDOUT_FILENO);
    if (out.both) posix_spawn_file_actions_adddup2(&fa, out.fd, STDERR_FILENO);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The child's wait status once it ended within `limit`; nothing when it is
// still running then.
inline std::optional<int> wait_child(pid_t pid, Clock::duration limit,
                                     Clock::duration poll = std::chrono::milliseconds(5)) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(poll);
  }
}

// Ends the child: SIGTERM, then SIGKILL when it is still there after `grace`.
inline void stop_child(pid_t pid, Clock::duration grace = std::chrono::seconds(10)) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_child(pid, grace)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Runs a program to its end, killed after `limit`; its exit code, or -1.
inline int run_to_end(std::vector<std::string> args, Clock::duration limit, Output out = {}) {
  const pid_t pid = spawn_process(std::move(args), environment_with({}), out);
  if (pid < 0) return -1;
  const auto status = wait_child(pid, limit, std::chrono::milliseconds(20));
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// An idle process as /proc shows it.
struct Idle {
  double rss_mb = 0;
  int threads = 0;
  int libraries = 0;
  std::vector<std::string> gui;  // the GUI libraries among them
};

inline Idle idle_figures(pid_t pid) {
  Idle out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("Threads:")) out.threads = std::stoi(line.substr(8));
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  out.libraries = static_cast<int>(libs.size());
  for (const auto& l : libs) {
    const std::string name = fs::path(l).filename().string();
    for (const char* g : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libayatana", "libnotify"})
      if (name.starts_with(g)) out.gui.push_back(name);
  }
  return out;
}

// The direct children of `pid` (WebKit's web and network processes).
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Makes the 100,000-message store of bench_store_bench in `data` (the data
// folder itself) unless one is there; false when that fails.  The store
// bench's own figures are not shown.
inline bool ensure_store(const fs::path& data) {
  if (fs::exists(data / "tarvelo.db")) return true;
  std::printf("making the 100,000-message store in %s\n", data.c_str());
  std::fflush(stdout);
  if (run_to_end({(self_dir() / "bench_store_bench").string(), "--dir", data.string(), "--runs", "1"},
                 std::chrono::seconds(1800), {Output::drop}) == 0)
    return true;
  std::fprintf(stderr, "bench_store_bench failed\n");
  return false;
}

}  // namespace tv::bench
