#pragma once
// The one state object of the process: every command and background thread
// reaches the database and the process-wide flags through it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/db.h"

namespace tv {

class EventHub;

// What the update check reports to the interface.
struct UpdateInfo {
  std::string version;
  std::string current;
  std::string notes;
  std::optional<std::string> date;
};

// The release found by the last update check: what the interface is shown,
// and the build's address and signature for the installation, which works
// on a copy.
struct PendingUpdate {
  UpdateInfo info;
  std::string url;
  std::string signature;  // base64, as the manifest gives it
};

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
  std::mutex pending_update_mu;
  std::optional<PendingUpdate> pending_update;
  // Back-end events towards the interface.
  std::shared_ptr<EventHub> events;
};

}  // namespace tv
