#pragma once
// Pieces of the interruption tests: this test binary run again as a child
// that a test ends with SIGKILL, and what the SMTP sink accepted.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/peers.h"

extern char** environ;

namespace tvkill {

using namespace std::chrono_literals;

// Runs the one test `filter` of this binary in a child process with the
// parent's environment plus `env`, its output appended to `log`.  Kills it
// after `kill_after` when given, and after 90 s in any case.  "killed"
// (ended by SIGKILL, its own or ours), "finished", "failed", "hung" or
// "spawn failed".
inline std::string run_test_child(const std::string& filter, const std::vector<std::string>& env,
                                  const std::string& log,
                                  std::optional<std::chrono::milliseconds> kill_after = std::nullopt) {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  all.insert(all.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv = {self.data(), filter_arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "spawn failed";
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if ((kill_after && waited >= *kill_after) || waited > 90s) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return waited > 90s ? "hung" : "killed";
    }
    std::this_thread::sleep_for(5ms);
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return "killed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "finished";
  return "failed";
}

// Mail files the SMTP sink has written (one per accepted mail, written
// before its final 250).
inline size_t sink_mail_files() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tv::test::peers()->smtp_sent_dir, ec))
    if (e.path().extension() == ".eml") ++n;
  return n;
}

// One mail the SMTP sink accepted.
struct SunkMail {
  std::string eml;
  std::vector<std::string> rcpt;
};

// Every mail the sink accepted for `address`, as its records say.
inline std::vector<SunkMail> sunk_for(const std::string& address) {
  std::vector<SunkMail> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tv::test::peers()->smtp_sent_dir, ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream jf(e.path());
    std::stringstream js;
    js << jf.rdbuf();
    auto meta = tv::json::parse(js.str(), nullptr, false);
    if (meta.is_discarded() || !meta.contains("rcpt_tos")) continue;
    bool ours = false;
    std::vector<std::string> rcpt;
    for (const auto& r : meta["rcpt_tos"]) {
      if (!r.is_string()) continue;
      rcpt.push_back(r.get<std::string>());
      if (rcpt.back() == address) ours = true;
    }
    if (!ours) continue;
    auto eml_path = e.path();
    eml_path.replace_extension(".eml");
    std::ifstream ef(eml_path, std::ios::binary);
    std::stringstream es;
    es << ef.rdbuf();
    out.push_back({es.str(), rcpt});
  }
  return out;
}

// How many mails the sink accepted for `address`; the sink writes a mail's
// files before it answers the final 250, but slow disks get a moment when
// fewer than `expected` are there.
inline size_t sink_count_for(const std::string& address, size_t expected) {
  size_t n = 0;
  for (int attempt = 0; attempt < 40; ++attempt) {
    n = sunk_for(address).size();
    if (n >= expected) break;
    std::this_thread::sleep_for(50ms);
  }
  return n;
}

}  // namespace tvkill
