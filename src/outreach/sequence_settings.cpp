#include "outreach/sequence_settings.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "core/settings.h"

namespace tv {

// ---------------------------------------------------------------- JSON ----

namespace {

const std::vector<std::string>& settings_fields() {
  static const std::vector<std::string> f = {
      "fu1_days",   "fu2_days",     "fu1_template", "fu2_template",  "start_hour",
      "end_hour",   "skip_weekend", "daily_cap",    "include_quote", "default_on"};
  return f;
}

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

}  // namespace

Result<Settings> settings_from_json(const json& v) {
  TV_ASSIGN(RecordReader r, RecordReader::open(v, "Settings", settings_fields()));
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
  o["fu1_template"] = s.fu1_template ? ojson(*s.fu1_template) : ojson(nullptr);
  o["fu2_template"] = s.fu2_template ? ojson(*s.fu2_template) : ojson(nullptr);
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
  if (!stored || !*stored) return Settings{};
  auto parsed = parse_json_strict(**stored);
  if (!parsed) return Settings{};
  auto s = settings_from_json(*parsed);
  if (!s) return Settings{};
  return *s;
}

std::optional<std::string> validate_sequence_settings(const Settings& s) {
  if (s.fu1_days < 1 || s.fu1_days > 30 || s.fu2_days < 1 || s.fu2_days > 30)
    return std::string("Jarak follow-up harus 1–30 hari.");
  if (s.start_hour > 23 || s.end_hour > 24 || s.end_hour <= s.start_hour)
    return std::string("Jam kirim tidak valid: jam mulai harus lebih awal dari jam selesai.");
  if (s.end_hour - s.start_hour < 2) return std::string("Rentang jam kirim minimal 2 jam.");
  if (s.daily_cap < 1 || s.daily_cap > 500) return std::string("Batas kirim harian harus 1–500.");
  return std::nullopt;
}

// ---------------------------------------------------------- arithmetic ----

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  return r;
}

// ---------------------------------------------------------- local time ----

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool localtime_of(int64_t t, std::tm& out) {
  if (t < std::numeric_limits<time_t>::min() || t > std::numeric_limits<time_t>::max())
    return false;
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, &out) != nullptr;
}

// Years whose dates the C library can represent in a struct tm.
constexpr int64_t kMinYear = static_cast<int64_t>(INT_MIN) + 1900;
constexpr int64_t kMaxYear = static_cast<int64_t>(INT_MAX) + 1900;

}  // namespace

std::optional<LocalDateTime> to_local(int64_t t) {
  std::tm tm{};
  if (!localtime_of(t, tm)) return std::nullopt;
  LocalDateTime l;
  l.year = static_cast<int64_t>(tm.tm_year) + 1900;
  l.month = tm.tm_mon + 1;
  l.day = tm.tm_mday;
  l.hour = tm.tm_hour;
  l.minute = tm.tm_min;
  l.second = tm.tm_sec;
  l.weekday = tm.tm_wday;
  return l;
}

std::optional<int64_t> from_local(int64_t year, int month, int day, int hour, int minute,
                                  int second) {
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  // The wall-clock reading taken as if it were UTC; the real instant is that
  // minus the zone's UTC offset in force at the instant.  Collect every
  // offset in force within a day and more on either side and keep the
  // candidates that really read as the wanted wall clock: none for a reading
  // a clock change skipped, two for one it repeats (the earlier wins).
  const int64_t naive =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  std::vector<long> offsets;
  for (int k = -27; k <= 27; ++k) {
    std::tm probe{};
    if (!localtime_of(naive + int64_t{k} * 3600, probe)) continue;
    if (std::find(offsets.begin(), offsets.end(), probe.tm_gmtoff) == offsets.end())
      offsets.push_back(probe.tm_gmtoff);
  }
  std::optional<int64_t> best;
  for (long off : offsets) {
    const int64_t cand = naive - off;
    std::tm tm{};
    if (!localtime_of(cand, tm)) continue;
    if (static_cast<int64_t>(tm.tm_year) + 1900 == year && tm.tm_mon + 1 == month &&
        tm.tm_mday == day && tm.tm_hour == hour && tm.tm_min == minute && tm.tm_sec == second) {
      if (!best || cand < *best) best = cand;
    }
  }
  return best;
}

// -------------------------------------------------------------- window ----

bool in_send_window(int64_t t, const Settings& s) {
  auto l = to_local(t);
  if (!l) return false;
  if (s.skip_weekend && (l->weekday == 0 || l->weekday == 6)) return false;
  const uint32_t hour = static_cast<uint32_t>(l->hour);
  return s.start_hour <= hour && hour < s.end_hour;
}

int64_t next_window_start(int64_t t, const Settings& s) {
  if (in_send_window(t, s)) return t;
  auto l = to_local(t);
  if (!l) return t;
  if (s.start_hour > 23) return t;
  const int64_t first_day = days_from_civil(l->year, l->month, l->day);
  for (int i = 0; i < 9; ++i) {
    int64_t y;
    int m, d;
    civil_from_days(first_day + i, y, m, d);
    auto cand = from_local(y, m, d, static_cast<int>(s.start_hour), 0, 0);
    if (cand && *cand > t && in_send_window(*cand, s)) return *cand;
  }
  return t;
}

int64_t next_send_slot(int64_t t, const Settings& s) {
  const int64_t start = next_window_start(t, s);
  if (start == t) return t;
  const uint32_t span = s.end_hour - s.start_hour;  // wraps like the stored unsigned hours
  const int64_t room = static_cast<int64_t>(span) * 3600 - 600;
  const int64_t bound = std::min<int64_t>(std::max<int64_t>(room, 0), 2400);
  return sat_add(start, random_between(0, bound));
}

int64_t local_day_start(int64_t t) {
  if (auto l = to_local(t)) {
    if (auto midnight = from_local(l->year, l->month, l->day, 0, 0, 0)) return *midnight;
  }
  __int128 q = t / 86400;
  if (t % 86400 < 0) q -= 1;
  const __int128 start = q * 86400;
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

unsigned __int128 random_uuid_value() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No kernel source: fall back to the library's non-deterministic one.
      std::random_device rd;
      for (; got < sizeof b; ++got) b[got] = static_cast<unsigned char>(rd());
      break;
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  unsigned __int128 v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

int64_t random_between(int64_t lo, int64_t hi) {
  if (hi <= lo) return lo;
  unsigned __int128 raw;
  {
    std::unique_lock lk(g_random_mu);
    if (g_random_source) {
      raw = g_random_source();
    } else {
      lk.unlock();
      raw = random_uuid_value();
    }
  }
  const unsigned __int128 width =
      static_cast<unsigned __int128>(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) + 1;
  const uint64_t off = static_cast<uint64_t>(raw % width);
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + off);
}

}  // namespace tv
