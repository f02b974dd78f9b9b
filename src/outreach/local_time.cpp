#include "outreach/local_time.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <limits>
#include <vector>

namespace tv {

namespace sat {

int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  return r;
}

}  // namespace sat

namespace local {

// H. Hinnant's civil-date algorithms.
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

namespace {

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

std::optional<DateTime> of(int64_t t) {
  std::tm tm{};
  if (!localtime_of(t, tm)) return std::nullopt;
  DateTime l;
  l.year = static_cast<int64_t>(tm.tm_year) + 1900;
  l.month = tm.tm_mon + 1;
  l.day = tm.tm_mday;
  l.hour = tm.tm_hour;
  l.minute = tm.tm_min;
  l.second = tm.tm_sec;
  l.weekday = tm.tm_wday;
  return l;
}

std::optional<int64_t> at(int64_t year, int month, int day, int hour, int minute, int second) {
  if (year < kMinYear || year > kMaxYear) return std::nullopt;
  // mktime cannot say that a reading was skipped, nor pick the earlier of
  // two.  Take the reading as if it were UTC; the real instant is that minus
  // the UTC offset in force at the instant.  Collect every offset in force
  // within a day and more on either side, and keep the candidates that
  // really read as the wanted wall clock: none for a reading a clock change
  // skipped, two for one it repeats (the earlier wins).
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

}  // namespace local

}  // namespace tv
