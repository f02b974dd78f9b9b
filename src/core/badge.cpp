/*
 * Holds the one installed refresher behind a mutex; each refresh copies it out under that mutex
 * and calls the copy, so drawing never runs while g_mu is held.
 */
#include "core/badge.h"

#include <mutex>

namespace tv {

namespace {
std::mutex g_mu;
BadgeRefresher g_refresher;

BadgeRefresher current() {
  std::lock_guard lk(g_mu);
  return g_refresher;
}
}  // namespace

void set_badge_refresher(BadgeRefresher refresher) {
  std::lock_guard lk(g_mu);
  g_refresher = std::move(refresher);
}

void refresh_badge(Conn& locked) {
  if (auto r = current()) r(locked);
}

// Looks for a refresher before taking the database lock, so without one the lock is never taken.
void refresh_badge(AppState& state) {
  auto r = current();
  if (!r) return;
  auto db = state.db->lock();
  r(*db);
}

}  // namespace tv
