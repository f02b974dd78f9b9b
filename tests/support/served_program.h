#pragma once
// The program as a user starts it: `<exe> --serve` with a home folder of
// its own, its standard output read line by line (also across a restart in
// the same process) and its error output kept in a file.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tv::test {

class ServedProgram {
 public:
  // HOME is `home`, XDG_DATA_HOME and XDG_CONFIG_HOME are folders in it;
  // `env` adds "NAME=value" entries.
  ServedProgram(const std::filesystem::path& exe, const std::filesystem::path& home,
                std::vector<std::string> env = {});
  ~ServedProgram();
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  pid_t pid() const { return pid_; }
  // The address of the next "TARVELO_URL" line; "" when none came in time
  // or the output ended.
  std::string next_url(std::chrono::seconds timeout = std::chrono::seconds(30));
  // SIGTERM, then the wait status.
  int stop();
  // The wait status once it ends by itself.
  int wait();
  std::string error_output() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::filesystem::path err_file_;
};

// Reads `fd` into `buf` until `buf` holds a whole line or `deadline` has
// passed; the first line (taken out of `buf`, without its end), or nothing
// in time or at the end of the output.
std::optional<std::string> read_line(int fd, std::string& buf,
                                     std::chrono::steady_clock::time_point deadline);

// The port and token of a "http://127.0.0.1:<port>/#t=<token>" address.
struct BridgeAddress {
  int port = 0;
  std::string token;
};
std::optional<BridgeAddress> parse_bridge_url(const std::string& url);

}  // namespace tv::test
