#pragma once
// Key/value settings store and the program's one clock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

}  // namespace tv
