#pragma once
// Local wall-clock time of the process's time zone (TZ, through the C
// library) and saturating arithmetic for times built from user numbers.
#include <cstdint>
#include <optional>

namespace tv {

namespace local {

struct DateTime {
  int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 = Sunday
};

// The local wall-clock reading of t; none when t has no local representation.
std::optional<DateTime> of(int64_t t);
// The Unix time at which the local wall clock reads the given date and time:
// none when that reading does not exist (skipped by a clock change), the
// earlier instant when it occurs twice.
std::optional<int64_t> at(int64_t year, int month, int day, int hour, int minute, int second);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int m, int d);
void civil_from_days(int64_t days, int64_t& y, int& m, int& d);

}  // namespace local

namespace sat {
// a + b, a - b and a * b, clamped to the 64-bit range instead of overflowing.
int64_t add(int64_t a, int64_t b);
int64_t sub(int64_t a, int64_t b);
int64_t mul(int64_t a, int64_t b);
}  // namespace sat

}  // namespace tv
