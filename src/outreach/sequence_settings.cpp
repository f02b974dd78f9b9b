/*
 * Turns the follow-up sequence settings to and from JSON, reads the stored value with a fallback
 * to defaults, checks user-entered values, and works out sending times in the process's local
 * time. Scheduling runs next_send_slot, which calls next_window_start, which tests candidates with
 * in_send_window, and then adds a random offset from random_between. random_between draws from a
 * replaceable source that a mutex shares between threads.
 */
#include "outreach/sequence_settings.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

#include "core/random.h"
#include "core/settings.h"

namespace tv {

// ---------------------------------------------------------------- JSON ----

namespace {

// This order is the key order the header gives for the array form, and sequence_settings_to_json
// writes the keys in the same order.
const std::vector<std::string>& settings_fields() {
  static const std::vector<std::string> f = {
      "fu1_days",   "fu2_days",     "fu1_template", "fu2_template",  "start_hour",
      "end_hour",   "skip_weekend", "daily_cap",    "include_quote", "default_on"};
  return f;
}

// Hours are read as u64 bounded by the uint32 maximum, so the casts below never cut off a value.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

}  // namespace

Result<Settings> settings_from_json(const json& v) {
  TV_ASSIGN(RecordReader r, RecordReader::open(v, "Settings", settings_fields()));
  // d supplies the fallback for each missing key: {"fu1_days":5} gives fu1_days 5, fu2_days 4 and
  // hours 8 to 17.
  Settings d;
  Settings s;
  TV_ASSIGN(s.fu1_days, r.i64_or("fu1_days", d.fu1_days));
  TV_ASSIGN(s.fu2_days, r.i64_or("fu2_days", d.fu2_days));
  TV_ASSIGN(s.fu1_template, r.opt_i64("fu1_template"));
  TV_ASSIGN(s.fu2_template, r.opt_i64("fu2_template"));
  TV_ASSIGN(uint64_t sh, r.u64_max_or("start_hour", kU32Max, d.start_hour));
  TV_ASSIGN(uint64_t eh, r.u64_max_or("end_hour", kU32Max, d.end_hour));
  s.start_hour = static_cast<uint32_t>(sh);
  s.end_hour = static_cast<uint32_t>(eh);
  TV_ASSIGN(s.skip_weekend, r.flag_or("skip_weekend", d.skip_weekend));
  TV_ASSIGN(s.daily_cap, r.i64_or("daily_cap", d.daily_cap));
  TV_ASSIGN(s.include_quote, r.flag_or("include_quote", d.include_quote));
  TV_ASSIGN(s.default_on, r.flag_or("default_on", d.default_on));
  return s;
}

ojson sequence_settings_to_json(const Settings& s) {
  ojson o = ojson::object();
  o["fu1_days"] = s.fu1_days;
  o["fu2_days"] = s.fu2_days;
  o["fu1_template"] = or_null(s.fu1_template);
  o["fu2_template"] = or_null(s.fu2_template);
  o["start_hour"] = s.start_hour;
  o["end_hour"] = s.end_hour;
  o["skip_weekend"] = s.skip_weekend;
  o["daily_cap"] = s.daily_cap;
  o["include_quote"] = s.include_quote;
  o["default_on"] = s.default_on;
  return o;
}

Settings read_sequence_settings(Conn& c) {
  auto stored = read_setting(c, kSequenceSettingKey);
  // A failed read and an absent value both fall back to the defaults, just as unparsable text does
  // below.
  if (!stored || !*stored) return Settings{};
  auto parsed = parse_json_strict(**stored);
  if (!parsed) return Settings{};
  auto s = settings_from_json(*parsed);
  if (!s) return Settings{};
  return *s;
}

// The checks run in order and the first failure gives the text. Because end_hour <= start_hour is
// refused first, the subtraction on the span check cannot wrap. For example, start 23 and end 24
// pass that test but fail the 2-hour minimum.
std::optional<std::string> validate_sequence_settings(const Settings& s) {
  if (s.fu1_days < 1 || s.fu1_days > 30 || s.fu2_days < 1 || s.fu2_days > 30)
    return std::string("Jarak follow-up harus 1–30 hari.");
  if (s.start_hour > 23 || s.end_hour > 24 || s.end_hour <= s.start_hour)
    return std::string("Jam kirim tidak valid: jam mulai harus lebih awal dari jam selesai.");
  if (s.end_hour - s.start_hour < 2) return std::string("Rentang jam kirim minimal 2 jam.");
  if (s.daily_cap < 1 || s.daily_cap > 500) return std::string("Batas kirim harian harus 1–500.");
  return std::nullopt;
}

// -------------------------------------------------------------- window ----

bool in_send_window(int64_t t, const Settings& s) {
  auto l = local::of(t);
  if (!l) return false;
  // Weekday values 0 and 6 are the weekend days that skip_weekend refuses.
  if (s.skip_weekend && (l->weekday == 0 || l->weekday == 6)) return false;
  const uint32_t hour = static_cast<uint32_t>(l->hour);
  return s.start_hour <= hour && hour < s.end_hour;
}

int64_t next_window_start(int64_t t, const Settings& s) {
  if (in_send_window(t, s)) return t;
  auto l = local::of(t);
  if (!l) return t;
  // A start hour past 23 forms no candidate on any date, so t is returned unchanged.
  if (s.start_hour > 23) return t;
  const int64_t first_day = local::days_from_civil(l->year, l->month, l->day);
  // Example: Friday 17:30 with a 08–17 window and skip_weekend. Friday 08:00 is not after t, and
  // Saturday and Sunday fail in_send_window, so i=3 gives Monday 08:00.
  for (int i = 0; i < 9; ++i) {
    int64_t y;
    int m, d;
    local::civil_from_days(first_day + i, y, m, d);
    auto cand = local::at(y, m, d, static_cast<int>(s.start_hour), 0, 0);
    if (cand && *cand > t && in_send_window(*cand, s)) return *cand;
  }
  return t;
}

int64_t next_send_slot(int64_t t, const Settings& s) {
  const int64_t start = next_window_start(t, s);
  // A t already inside the window, or one with no later start found, gets no random offset.
  if (start == t) return t;
  const uint32_t span = s.end_hour - s.start_hour;  // wraps like the stored unsigned hours
  // The window length minus 10 minutes, clamped to 0..2400. For 08–17, room is 32400-600=31800, so
  // the bound is 2400 and the send lands between 08:00 and 08:40.
  const int64_t room = static_cast<int64_t>(span) * 3600 - 600;
  const int64_t bound = std::min<int64_t>(std::max<int64_t>(room, 0), 2400);
  return sat::add(start, random_between(0, bound));
}

int64_t local_day_start(int64_t t) {
  if (auto l = local::of(t)) {
    if (auto midnight = local::at(l->year, l->month, l->day, 0, 0, 0)) return *midnight;
  }
  // This is floor division to the UTC day. For t=-1, q starts at 0, and the negative remainder
  // makes it -1, giving -86400.
  __int128 q = t / 86400;
  if (t % 86400 < 0) q -= 1;
  const __int128 start = q * 86400;
  // Going one day below the smallest int64 day would not fit, so the result is clamped.
  if (start < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(start);
}

// -------------------------------------------------------------- random ----

namespace {
std::mutex g_random_mu;
RandomSource g_random_source;
}  // namespace

void set_random_source_for_testing(RandomSource src) {
  std::lock_guard lk(g_random_mu);
  g_random_source = std::move(src);
}

int64_t random_between(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  unsigned __int128 raw;
  {
    std::unique_lock lk(g_random_mu);
    if (g_random_source) {
      raw = g_random_source();
    } else {
      // The lock is released before the system random call so that other callers do not wait on
      // it.
      lk.unlock();
      raw = random_uuid_value();
    }
  }
  // The width is taken in unsigned 64 bits and then widened, so lo=INT64_MIN and hi=INT64_MAX give
  // 2^64 without overflow. For lo=0 and hi=2400 the width is 2401, and raw%2401 falls in 0..2400.
  const unsigned __int128 width =
      static_cast<unsigned __int128>(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) + 1;
  const uint64_t off = static_cast<uint64_t>(raw % width);
  // The unsigned sum wraps back into lo..hi when it is read as int64.
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + off);
}

}  // namespace tv
