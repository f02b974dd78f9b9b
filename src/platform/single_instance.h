#pragma once
// One running program per user: a lock file decides who runs; the runner
// listens on a Unix socket that a later launch uses to say "show".  Both live
// in a folder of mode 0700 in $XDG_RUNTIME_DIR; a peer of another user is
// refused and "show" is the only message understood.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/unique_fd.h"

namespace tv {

// $XDG_RUNTIME_DIR/com.quenmark.tarvelo, else a "run" folder inside `fallback`.
std::filesystem::path instance_dir(const std::filesystem::path& fallback);

class SingleInstance {
 public:
  enum class Role { primary, handed_over };

  // Takes the lock in `dir` (created 0700 when missing; refused when it
  // belongs to another user or others may enter it).  When another process
  // holds it, tells that process to show its window and answers
  // handed_over; the caller then exits.  Waits at most `wait_ms` for a
  // runner that is still starting.
  static Result<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire(
      const std::filesystem::path& dir, int wait_ms = 10000);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering later launches; `on_show` runs on the listener thread
  // for every accepted "show" and must not block.
  Status listen(std::function<void()> on_show);
  void stop();

 private:
  SingleInstance(std::filesystem::path dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}
  void serve_one(int fd);

  std::filesystem::path dir_;
  UniqueFd lock_fd_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::function<void()> on_show_;
  std::thread thread_;
};

}  // namespace tv
