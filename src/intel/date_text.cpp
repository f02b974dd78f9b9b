#include "intel/date_text.h"

#include <array>
#include <ctime>

#include "core/text.h"

namespace tv {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date(int64_t y, int m, int d) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int max = kDays[static_cast<size_t>(m - 1)] + (m == 2 && is_leap(y) ? 1 : 0);
  return d <= max;
}

std::optional<int64_t> to_unix(int64_t y, int mo, int d, int h, int mi, int s, int64_t offset) {
  if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (s == 60) s = 59;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
         h * 3600 + mi * 60 + s - offset;
}

// A cursor over the text with the small readers both formats need.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  void skip_space() {
    while (!done() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  // Exactly `min` to `max` digits.
  std::optional<int> digits(size_t min, size_t max) {
    size_t start = i;
    int v = 0;
    while (!done() && i - start < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i - start < min) return std::nullopt;
    return v;
  }
  std::string_view word() {
    size_t start = i;
    while (!done() && is_ascii_alpha(s[i])) ++i;
    return s.substr(start, i - start);
  }
};

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"mon", "tue", "wed", "thu",
                                                       "fri", "sat", "sun"};

// The zone of an RFC 2822 date: "+hhmm", "-hhmm" or one of the obsolete
// names; seconds east of UTC.
std::optional<int64_t> rfc2822_zone(Cursor& c) {
  if (c.peek() == '+' || c.peek() == '-') {
    bool neg = c.peek() == '-';
    ++c.i;
    auto hhmm = c.digits(4, 4);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    int64_t off = (*hhmm / 100) * 3600 + (*hhmm % 100) * 60;
    return neg ? -off : off;
  }
  std::string zone = ascii_lower(c.word());
  static constexpr std::array<std::pair<std::string_view, int>, 10> kNamed = {{
      {"ut", 0}, {"gmt", 0}, {"utc", 0}, {"edt", -4}, {"est", -5}, {"cdt", -5},
      {"cst", -6}, {"mdt", -6}, {"mst", -7}, {"pdt", -7}}};
  for (auto [name, h] : kNamed)
    if (zone == name) return int64_t{h} * 3600;
  if (zone == "pst") return int64_t{-8} * 3600;
  // Military letters carry no reliable meaning: UTC, as the standard says.
  if (zone.size() == 1 && zone != "j") return int64_t{0};
  return std::nullopt;
}

std::optional<int64_t> parse_rfc2822(std::string_view text) {
  Cursor c{text};
  c.skip_space();
  size_t save = c.i;
  std::string wd = ascii_lower(c.word());
  if (!wd.empty()) {
    bool known = false;
    for (auto w : kWeekdays)
      if (wd == w) known = true;
    if (!known) return std::nullopt;
    c.skip_space();
    if (!c.eat(',')) return std::nullopt;
  } else {
    c.i = save;
  }
  c.skip_space();
  auto day = c.digits(1, 2);
  if (!day) return std::nullopt;
  c.skip_space();
  std::string mon = ascii_lower(c.word());
  int month = 0;
  for (size_t m = 0; m < kMonths.size(); ++m)
    if (mon == kMonths[m]) month = static_cast<int>(m) + 1;
  if (!month) return std::nullopt;
  c.skip_space();
  size_t ystart = c.i;
  auto year = c.digits(2, 4);
  if (!year) return std::nullopt;
  size_t ylen = c.i - ystart;
  int64_t y = *year;
  if (ylen == 2) y += y < 50 ? 2000 : 1900;
  else if (ylen == 3) y += 1900;
  c.skip_space();
  auto hh = c.digits(2, 2);
  if (!hh || !c.eat(':')) return std::nullopt;
  auto mm = c.digits(2, 2);
  if (!mm) return std::nullopt;
  int ss = 0;
  if (c.eat(':')) {
    auto sec = c.digits(2, 2);
    if (!sec) return std::nullopt;
    ss = *sec;
  }
  c.skip_space();
  auto off = rfc2822_zone(c);
  if (!off) return std::nullopt;
  c.skip_space();
  if (!c.done()) return std::nullopt;
  return to_unix(y, month, *day, *hh, *mm, ss, *off);
}

std::optional<int64_t> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  auto y = c.digits(4, 4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2, 2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2, 2);
  if (!d) return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  auto h = c.digits(2, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2, 2);
  if (!mi || !c.eat(':')) return std::nullopt;
  auto s = c.digits(2, 2);
  if (!s) return std::nullopt;
  if (c.eat('.')) {
    size_t start = c.i;
    while (!c.done() && c.peek() >= '0' && c.peek() <= '9') ++c.i;
    if (c.i == start) return std::nullopt;
  }
  int64_t off = 0;
  if (c.eat('Z') || c.eat('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    bool neg = c.peek() == '-';
    ++c.i;
    auto oh = c.digits(2, 2);
    if (!oh || !c.eat(':')) return std::nullopt;
    auto om = c.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    off = int64_t{*oh} * 3600 + int64_t{*om} * 60;
    if (neg) off = -off;
  } else {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  return to_unix(*y, *mo, *d, *h, *mi, *s, off);
}

// "%Y-%m-%d" of exactly ten bytes: midnight UTC.
std::optional<int64_t> parse_day(std::string_view text) {
  Cursor c{text};
  auto y = c.digits(4, 4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(1, 2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(1, 2);
  if (!d || !c.done()) return std::nullopt;
  return to_unix(*y, *mo, *d, 0, 0, 0, 0);
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<int64_t> parse_date_text(std::string_view text) {
  std::string_view t = trim_ascii(text);
  if (auto v = parse_rfc2822(t)) return v;
  if (t.size() >= 19)
    if (auto v = parse_rfc3339(t)) return v;
  if (t.size() >= 10 && (t.size() == 10 || !is_utf8_continuation(t[10])))
    if (auto v = parse_day(t.substr(0, 10))) return v;
  return std::nullopt;
}

}  // namespace tv
