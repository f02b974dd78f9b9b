#pragma once
// The unread badge (tray icon, its title, the dock number) is drawn by the
// desktop layer; the back end only asks for a refresh.  Without a window
// (`--serve`) no refresher is installed and a refresh does nothing.
#include <functional>

#include "core/app_state.h"

namespace tv {

// Recounts from the locked connection and hands the drawing to the GTK
// thread without waiting.  Installed once by the desktop layer.
using BadgeRefresher = std::function<void(Conn&)>;
void set_badge_refresher(BadgeRefresher refresher);

// For callers that already hold the database lock (the counts command).
void refresh_badge(Conn& locked);
// Takes the database lock itself (the watchers, the outbox worker).
void refresh_badge(AppState& state);

}  // namespace tv
