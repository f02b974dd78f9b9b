#include "platform/update_commands.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "core/text.h"

namespace tv {

namespace {

// A failed count lets the installation go ahead: it must not be blocked for
// good by a database that cannot answer.
int64_t count_or_zero(const Result<int64_t>& n) { return n ? *n : 0; }

void pause(const UpdateHooks& hooks) {
  if (hooks.sleep) {
    hooks.sleep(hooks.wait_pause_s);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(hooks.wait_pause_s));
}

// Waits until no send is in progress; false when one still is at the end.
bool wait_for_sends(AppState& state, const UpdateHooks& hooks) {
  for (int attempt = 1; attempt <= hooks.wait_attempts; ++attempt) {
    const int64_t n = count_or_zero(attempt == 1 ? hooks.raise_updating_and_count(state)
                                                 : hooks.count_sending(state));
    if (n == 0) return true;
    pause(hooks);
  }
  return count_or_zero(hooks.count_sending(state)) == 0;
}

}  // namespace

std::vector<std::string> update_endpoints(AppState& state) {
  std::optional<std::string> saved;
  {
    auto db = state.db->lock();
    auto v = read_setting(*db, "update_url");
    if (v) saved = *v;
  }
  if (saved) {
    std::string url(trim_ascii(*saved));
    if (url.rfind("https://", 0) == 0) return {url};
  }
  return builtin_update_endpoints();
}

Result<std::optional<UpdateInfo>> check_update(AppState& state, const std::string& version) {
  const auto endpoints = update_endpoints(state);
  for (const auto& e : endpoints) {
    auto valid = check_update_url(e);
    if (!valid) return failf("Alamat update tidak valid: {}", valid.error());
  }
  TV_ASSIGN(auto updater, Updater::prepare({endpoints, update_public_key(), version}));
  auto found = updater.check();
  if (!found) return failf("Gagal cek update: {}", found.error());
  std::optional<UpdateInfo> info;
  if (*found) info = (*found)->info;
  {
    std::lock_guard lk(state.pending_update_mu);
    state.pending_update = std::move(*found);
  }
  return info;
}

Status install_update(AppState& state, const UpdateHooks& hooks) {
  std::optional<PendingUpdate> release;
  {
    std::lock_guard lk(state.pending_update_mu);
    release = state.pending_update;
  }
  if (!release) return fail(kNoPendingUpdateText);

  // One installation at a time: a second one waits for the first to end
  // (it ends only by failing) instead of racing it for the program's file.
  static std::mutex installing;
  std::lock_guard one_at_a_time(installing);
  state.updating->store(true);
  if (!wait_for_sends(state, hooks)) {
    state.updating->store(false);
    return fail(kStillSendingText);
  }
  auto installed = [&]() -> Status {
    TV_ASSIGN(auto target, hooks.target(state));
    TV_ASSIGN(auto updater, Updater::prepare({{}, update_public_key(), hooks.version}));
    return updater.install(*release, target);
  }();
  // The installation returns only when it failed.
  state.updating->store(false);
  return failf("Update gagal dipasang: {}", installed ? "the new version did not start" : installed.error());
}

ojson update_info_to_json(const UpdateInfo& u) {
  ojson o;
  o["version"] = u.version;
  o["current"] = u.current;
  o["notes"] = u.notes;
  o["date"] = or_null(u.date);
  return o;
}

}  // namespace tv
