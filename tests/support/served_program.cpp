/*
 * Runs the program under test as a child with `--serve`, its standard output on a pipe and its
 * standard error in home/stderr.txt, and reads that output back line by line. next_url and
 * read_line share buf_, so text read past one line waits there for the next call. stop or wait
 * reaps the child once and clears pid_, after which the destructor only closes the pipe.
 */
#include "support/served_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tv::test {

ServedProgram::ServedProgram(const std::filesystem::path& exe, const std::filesystem::path& home,
                             std::vector<std::string> env)
    : err_file_(home / "stderr.txt") {
  int p[2];
  // On failure pid_ and out_ stay -1, so next_url answers "" at once and the destructor does
  // nothing.
  if (pipe2(p, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves descriptor 1 without close-on-exec, so the program keeps the write end while
    // both original pipe ends close at exec.
    dup2(p[1], 1);
    if (FILE* e = fopen(err_file_.c_str(), "w")) dup2(fileno(e), 2);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    // Applied after the three setenv calls, so an entry of `env` can override those folders.
    for (auto& kv : env) putenv(kv.data());
    execl(exe.c_str(), exe.c_str(), "--serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  out_ = p[0];
}

ServedProgram::~ServedProgram() {
  if (pid_ > 0) stop();
  if (out_ >= 0) close(out_);
}

std::string ServedProgram::next_url(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = read_line(out_, buf_, deadline))
    if (line->rfind("TARVELO_URL ", 0) == 0) return line->substr(12);
  return "";
}

int ServedProgram::stop() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  return wait();
}

int ServedProgram::wait() {
  int status = 0;
  if (pid_ > 0) waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::string ServedProgram::error_output() const {
  std::ifstream e(err_file_);
  return std::string((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
}

std::optional<std::string> read_line(int fd, std::string& buf,
                                     std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    // A whole line already in buf is returned even past the deadline or without a descriptor.
    if (fd < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    fd_set s;
    FD_ZERO(&s);
    FD_SET(fd, &s);
    timeval tv{0, 200000};
    if (select(fd + 1, &s, nullptr, nullptr, &tv) > 0) {
      char c[256];
      ssize_t n = read(fd, c, sizeof c);
      // End of output or a read error; a partial line stays in buf.
      if (n <= 0) return std::nullopt;
      buf.append(c, static_cast<size_t>(n));
    }
  }
}

std::optional<BridgeAddress> parse_bridge_url(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  const auto hash = url.find("/#t=");
  if (url.rfind(prefix, 0) != 0 || hash == std::string::npos) return std::nullopt;
  BridgeAddress a;
  a.port = std::atoi(url.substr(prefix.size(), hash - prefix.size()).c_str());
  a.token = url.substr(hash + 4);
  if (a.port <= 0 || a.token.empty()) return std::nullopt;
  return a;
}

}  // namespace tv::test
