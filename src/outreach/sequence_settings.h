#pragma once
// The settings of the automatic follow-up sequence, stored as JSON under the
// setting "sequence", and the sending-window arithmetic built on them.
#include <cstdint>
#include <functional>
#include <optional>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "outreach/local_time.h"

namespace tv {

struct Settings {
  int64_t fu1_days = 3;
  int64_t fu2_days = 4;
  std::optional<int64_t> fu1_template;
  std::optional<int64_t> fu2_template;
  uint32_t start_hour = 8;
  uint32_t end_hour = 17;
  bool skip_weekend = true;
  int64_t daily_cap = 40;
  bool include_quote = true;
  bool default_on = true;

  bool operator==(const Settings&) const = default;
};

inline constexpr const char* kSequenceSettingKey = "sequence";

// Reads a Settings value: an object (any key order) or an array of the values
// in key order.  Missing keys take their defaults, unknown keys are skipped;
// a wrong type, a key given twice or any other shape refuses the whole value.
Result<Settings> settings_from_json(const json& v);
// All ten keys in their fixed order.
ojson sequence_settings_to_json(const Settings& s);
// The stored settings; every problem (absent, unreadable) gives all defaults.
// The caller holds the database lock.
Settings read_sequence_settings(Conn& c);

// The refusal text of save_sequence_settings for values the user may not
// store, or none when they are acceptable.
std::optional<std::string> validate_sequence_settings(const Settings& s);

// ---- Sending window (local time of the process's time zone) ----

// True when t lies on an allowed weekday and start_hour <= local hour < end_hour.
bool in_send_window(int64_t t, const Settings& s);
// t itself inside the window, else the next local start_hour:00:00 within
// nine local dates that lies in the window; t when there is none.
int64_t next_window_start(int64_t t, const Settings& s);
// next_window_start, plus a random offset of up to 2400 s when that moved t.
int64_t next_send_slot(int64_t t, const Settings& s);
// 00:00:00 local on t's local date (its earlier occurrence); the start of t's
// UTC day when that cannot be formed.
int64_t local_day_start(int64_t t);

// A uniformly random integer from lo to hi inclusive; lo when hi <= lo.
int64_t random_between(int64_t lo, int64_t hi);

// The random source behind random_between: the 128-bit value of a fresh
// version-4 UUID from the operating system's secure random source.  Tests
// replace it; an empty function restores the real one.
using RandomSource = std::function<unsigned __int128()>;
void set_random_source_for_testing(RandomSource src);

}  // namespace tv
