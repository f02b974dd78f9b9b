#pragma once
// Key/value settings store and the program's one clock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/db.h"

namespace tv {

// Current wall-clock time in whole Unix seconds (fraction dropped toward the past).
int64_t now_unix();
// Tests replace the clock; an empty function restores the system clock.
void set_clock_for_testing(std::function<int64_t()> clock);

// The caller holds the database lock for these.
Result<std::optional<std::string>> read_setting(Conn& c, const std::string& key);
std::optional<std::string> read_setting_nonempty(Conn& c, const std::string& key);
Status write_setting(Conn& c, const std::string& key, const std::string& value);
Status delete_setting(Conn& c, const std::string& key);

// The settings writer of the interface ("set_setting"): takes the database
// lock for the write and keeps the state's copies of the settings that the
// GTK thread reads (AppState::close_to_tray) current.  Those settings are
// written only through here.
Status set_setting(AppState& st, const std::string& key, const std::string& value);
// The state's copies from the stored settings, at the start; the caller
// holds the database lock.
void read_setting_copies(AppState& st, Conn& c);

}  // namespace tv
