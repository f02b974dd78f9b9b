#pragma once
// The running back end as both start modes wire it: the state object, the
// dispatcher with every command, the command bridge with the platform
// operations, the unread badge and the long-running threads.  `tarvelo
// --serve` and the window differ only in what they put around it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/setup.h"
#include "core/app_state.h"
#include "core/dispatcher.h"
#include "platform/bridge.h"
#include "platform/desktop.h"

namespace tv {

// Passwords live in the desktop's Secret Service keyring.
void use_desktop_keyring();

class App {
 public:
  // Opens the database in `data_dir` (made with mode 0700 when missing) and
  // registers every command; `version` is the running program's.  Starts no
  // thread and serves nothing yet.
  static Result<std::unique_ptr<App>> open(const std::filesystem::path& data_dir,
                                           std::string version = kVersion);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Serves the page, the commands and the platform operations (answered by
  // `desktop`) on loopback; requests are accepted when this returns.
  Status start_bridge(std::shared_ptr<Desktop> desktop);
  // Every change of the unread counts reaches `apply(unread, prospect)` on
  // the thread that holds the database lock; it must not wait for anything.
  void show_unread_with(std::function<void(int64_t, int64_t)> apply);
  // The long-running threads in their fixed order.
  void start_background_threads();
  // Stops serving, drops the badge hook, drains the background task group
  // (waiting 3 s at most for what still runs) and lets queued password work
  // finish.
  void stop();

  const std::shared_ptr<AppState>& state() const { return state_; }
  Bridge& bridge() { return *bridge_; }
  // "http://127.0.0.1:<port>", the origin of the bridge's page.
  std::string origin() const;

 private:
  struct Opened {};  // only open() makes one

 public:
  explicit App(Opened) {}

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<Bridge> bridge_;
  std::string version_;
  bool badge_installed_ = false;
  bool drained_ = false;
};

}  // namespace tv
