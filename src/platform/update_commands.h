#pragma once
// The update commands: `check_update` asks the update endpoints (the
// setting "update_url" when it is an https address, else the built-in two)
// and remembers a newer release; `install_update` raises `updating`, waits
// for the sends in progress, and hands the remembered release to the
// updater, which replaces the program and restarts it.  platform_commands.cpp
// registers them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/json.h"
#include "platform/updater.h"

namespace tv {

inline constexpr const char* kNoPendingUpdateText = "Tidak ada update yang siap. Cek update dulu.";
inline constexpr const char* kStillSendingText =
    "Masih ada email yang sedang dikirim. Coba lagi sebentar.";

// What the update commands need from the layers above and from the process.
struct UpdateHooks {
  std::string version;  // the running version
  // Raises `updating` and counts the drafts and follow-ups in "sending" in
  // one hold of the database lock; later looks count only.
  std::function<Result<int64_t>(AppState&)> raise_updating_and_count;
  std::function<Result<int64_t>(AppState&)> count_sending;
  // Where the installation goes and how the program restarts.
  std::function<Result<InstallTarget>(AppState&)> target;
  // The wait for sends in progress: attempts and the pause between them.
  int wait_attempts = 90;
  double wait_pause_s = 1;
  std::function<void(double seconds)> sleep;  // empty: the thread sleeps
};

// The endpoints of a check: the trimmed "update_url" alone when it begins
// "https://", else the built-in ones.
std::vector<std::string> update_endpoints(AppState& state);

// The check; the release found is remembered (or the remembered one
// forgotten when none is newer).
Result<std::optional<UpdateInfo>> check_update(AppState& state, const std::string& version);
// The installation; returns only on failure (`updating` lowered again).
Status install_update(AppState& state, const UpdateHooks& hooks);

ojson update_info_to_json(const UpdateInfo& u);

}  // namespace tv
