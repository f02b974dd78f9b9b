#pragma once
// The one state object of the process: every command and background thread
// reaches the database and the process-wide flags through it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/db.h"

namespace tv {

class EventHub;
struct PendingUpdate;  // the updater's (platform/updater.h)

using Flag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
  std::filesystem::path data_dir;
  DbHandle db;
  // Process-wide try-lock of mail synchronisation.
  Flag sync_busy = std::make_shared<std::atomic<bool>>(false);
  // Raised while an update installs; background senders pause.
  Flag updating = std::make_shared<std::atomic<bool>>(false);
  // Whether closing the window hides it to the tray: the setting
  // "close_to_tray" as read at the start and written since (settings.h).
  // The GTK thread reads it here, never waiting for the database lock.
  std::atomic<bool> close_to_tray{true};
  // The release found by the last update check; none when no newer one was
  // found.  Replaced whole, never changed in place: a reader takes the
  // pointer under the mutex and may use the release after letting go.
  std::mutex pending_update_mu;
  std::shared_ptr<const PendingUpdate> pending_update;
  // Back-end events towards the interface.
  std::shared_ptr<EventHub> events;
};

}  // namespace tv
