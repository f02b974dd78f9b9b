#include "core/badge.h"

#include <mutex>

namespace tv {

namespace {
std::mutex g_mu;
std::function<void(AppState&)> g_refresher;
}  // namespace

void set_badge_refresher(std::function<void(AppState&)> refresher) {
  std::lock_guard lk(g_mu);
  g_refresher = std::move(refresher);
}

void refresh_badge(AppState& state) {
  std::function<void(AppState&)> r;
  {
    std::lock_guard lk(g_mu);
    r = g_refresher;
  }
  if (r) r(state);
}

}  // namespace tv
