#pragma once
// The unread badge (tray icon, its title, the dock number) is drawn by the
// desktop layer; the back end only asks for a refresh.  Without a window
// (`--serve`) no refresher is installed and a refresh does nothing.
#include <functional>

#include "core/app_state.h"

namespace tv {

// Installed once by the desktop layer.  The refresher recounts under the
// database lock and hands the drawing to the GTK thread without waiting.
void set_badge_refresher(std::function<void(AppState&)> refresher);
// Called by the watchers, the outbox worker and the counts command.
void refresh_badge(AppState& state);

}  // namespace tv
