/*
 * Turns date texts from the web into Unix seconds without the C library's locale-dependent
 * parsers. Each grammar walks a DateCursor over the text, reading fixed digit counts and
 * lower-cased ASCII words. It hands the pieces to utc_seconds, which rejects impossible calendar
 * dates before days_from_civil does the arithmetic. parse_date_text tries the grammars in turn,
 * and the first one that reads the whole text wins. Zone offsets are subtracted last to reach UTC.
 */
#include "intel/date_text.h"

#include <array>
#include <ctime>
#include <string>

#include "core/text.h"
#include "core/unicode.h"

namespace tv {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counting years from March puts February and its leap day at the end of the year. The - 399
  // makes the division round down for negative years. An era is a 400-year cycle of 146097 days,
  // and 719468 is the day count from 0000-03-01 to 1970-01-01. Worked: 1970-01-01 gives y 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

// Unix seconds of a checked UTC date and time; a leap second (60) counts as
// the first second of the next minute.
std::optional<int64_t> utc_seconds(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi,
                                   int64_t s) {
  // The month range is tested before days_in_month, whose table is indexed by month − 1. Hour,
  // minute and second come from digit reads, so they are never negative.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// A cursor over ASCII text for the date grammars below.
class DateCursor {
 public:
  explicit DateCursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly `n` digits.
  std::optional<int64_t> digits(size_t n) {
    // Fails without moving the cursor, whether the text is too short or one of the characters is
    // not a digit.
    if (i_ + n > s_.size()) return std::nullopt;
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    return v;
  }
  // Between `min` and `max` digits; the count read in `n`.
  std::optional<int64_t> digits_between(size_t min, size_t max, size_t& n) {
    n = 0;
    int64_t v = 0;
    // Unlike digits, this moves the cursor past what it read even when it then fails for having
    // too few digits.
    while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      ++i_, ++n;
    }
    if (n < min) return std::nullopt;
    return v;
  }
  std::string word() {
    std::string w;
    while (is_ascii_alpha(peek())) w += ascii_lower(s_[i_++]);
    return w;
  }
  // Spaces and tabs; true when there was at least one.
  bool space() {
    const size_t start = i_;
    while (peek() == ' ' || peek() == '\t') ++i_;
    return i_ > start;
  }
  // A parenthesised comment, nesting allowed.
  bool comment() {
    if (peek() != '(') return false;
    // Depth starts at zero and the opening parenthesis raises it to one, so the comment ends when
    // depth is back at zero; "(a (b) c)" is read whole.
    int depth = 0;
    while (!done()) {
      const char c = s_[i_++];
      if (c == '(') ++depth;
      else if (c == ')' && --depth == 0) return true;
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<int> month_of(const std::string& w) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "january", "february", "march",     "april",   "may",      "june",
      "july",    "august",   "september", "october", "november", "december"};
  for (size_t m = 0; m < kMonths.size(); ++m)
    if (w == kMonths[m].substr(0, 3) || w == kMonths[m]) return static_cast<int>(m) + 1;
  return std::nullopt;
}

std::optional<int> weekday_of(const std::string& w) {
  static constexpr std::array<std::string_view, 7> kDays = {
      "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  for (size_t d = 0; d < kDays.size(); ++d)
    if (w == kDays[d].substr(0, 3) || w == kDays[d]) return static_cast<int>(d);
  return std::nullopt;
}

// The offset east of UTC in seconds of an RFC 2822 zone: a numeric one, or
// one of the obsolete names (a military letter counts as unknown, -0000).
std::optional<int64_t> rfc2822_zone(DateCursor& c) {
  // A numeric zone is a sign and exactly four digits: "+0700" gives 25200 and "-0530" gives
  // -19800.
  if (c.peek() == '+' || c.peek() == '-') {
    const bool west = c.peek() == '-';
    c.eat(c.peek());
    auto hh = c.digits(2);
    auto mm = c.digits(2);
    if (!hh || !mm || *mm > 59) return std::nullopt;
    const int64_t off = *hh * 3600 + *mm * 60;
    return west ? -off : off;
  }
  const std::string w = c.word();
  if (w == "ut" || w == "gmt" || w == "z") return 0;
  static constexpr std::array<std::pair<std::string_view, int>, 8> kUs = {{
      {"edt", -4}, {"est", -5}, {"cdt", -5}, {"cst", -6},
      {"mdt", -6}, {"mst", -7}, {"pdt", -7}, {"pst", -8}}};
  for (const auto& [name, hours] : kUs)
    if (w == name) return int64_t{hours} * 3600;
  // Any other single letter reads as offset 0, as stated above; a longer unknown name fails the
  // whole date.
  if (w.size() == 1) return 0;
  return std::nullopt;
}

// "[Day ,] D Mon YYYY HH:MM[:SS] zone [(comment)]".
std::optional<int64_t> parse_rfc2822(std::string_view text) {
  DateCursor c(text);
  std::optional<int> weekday;
  // A weekday is optional, but when given it must be a known name followed by a comma. It is
  // compared with the date only after the date itself proves valid.
  if (is_ascii_alpha(c.peek())) {
    weekday = weekday_of(c.word());
    if (!weekday) return std::nullopt;
    c.space();
    if (!c.eat(',')) return std::nullopt;
    c.space();
  }
  size_t n = 0;
  auto day = c.digits_between(1, 2, n);
  if (!day || !c.space()) return std::nullopt;
  auto month = month_of(c.word());
  if (!month || !c.space()) return std::nullopt;
  // The year may have 2 to 9 digits, and n keeps the count for the adjustment below: "99" becomes
  // 1999, "49" becomes 2049 and "123" becomes 2023.
  auto year = c.digits_between(2, 9, n);
  if (!year || !c.space()) return std::nullopt;
  // Two-digit years are 1950 to 2049, three-digit ones count from 1900.
  if (n == 2) *year += *year < 50 ? 2000 : 1900;
  else if (n == 3) *year += 1900;
  auto hh = c.digits(2);
  if (!hh || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi) return std::nullopt;
  int64_t ss = 0;
  if (c.eat(':')) {
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    ss = *s;
  }
  if (!c.space()) return std::nullopt;
  auto zone = rfc2822_zone(c);
  if (!zone) return std::nullopt;
  // After the zone, only spaces and one comment may follow.
  c.space();
  if (c.comment()) c.space();
  if (!c.done()) return std::nullopt;
  auto t = utc_seconds(*year, *month, *day, *hh, *mi, ss);
  if (!t) return std::nullopt;
  if (weekday) {
    // days % 7 is negative before 1970, hence the + 7. For 1970-01-02, days is 1 and (1 + 7 + 4) %
    // 7 gives 5, a Friday.
    const int64_t days = days_from_civil(*year, *month, *day);
    // 1970-01-01 was a Thursday (4).
    const int64_t wd = ((days % 7) + 7 + 4) % 7;
    if (wd != *weekday) return std::nullopt;
  }
  // Subtracting the offset east of UTC gives UTC: 12:00 -0500 becomes 17:00 UTC.
  return *t - *zone;
}

// "YYYY-MM-DD" at the cursor: year, month and day, not yet checked as a
// calendar date.
std::optional<std::array<int64_t, 3>> read_ymd(DateCursor& c) {
  auto y = c.digits(4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d) return std::nullopt;
  return std::array<int64_t, 3>{*y, *mo, *d};
}

// "YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|+HH:MM|-HH:MM)".
std::optional<int64_t> parse_rfc3339(std::string_view text) {
  DateCursor c(text);
  auto day = read_ymd(c);
  if (!day || !(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  const auto [y, mo, d] = *day;
  auto h = c.digits(2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi || !c.eat(':')) return std::nullopt;
  auto s = c.digits(2);
  if (!s) return std::nullopt;
  if (c.eat('.')) {
    size_t n = 0;
    // Fractional seconds need at least one digit. They are skipped rather than rounded, so the
    // result is always in whole seconds.
    if (!c.digits_between(1, 64, n)) return std::nullopt;
    while (c.peek() >= '0' && c.peek() <= '9') c.eat(c.peek());
  }
  int64_t offset = 0;
  if (!(c.eat('Z') || c.eat('z'))) {
    const char sign = c.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    c.eat(sign);
    auto oh = c.digits(2);
    if (!oh || !c.eat(':')) return std::nullopt;
    auto om = c.digits(2);
    // The offset must lie within 23:59 either way; "+05:30" gives 19800 seconds east.
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!c.done()) return std::nullopt;
  auto t = utc_seconds(y, mo, d, *h, *mi, *s);
  if (!t) return std::nullopt;
  return *t - offset;
}

// "%Y-%m-%d": a calendar date, at midnight UTC.
std::optional<int64_t> parse_plain_date(std::string_view text) {
  DateCursor c(text);
  auto day = read_ymd(c);
  // Anything after the ten characters fails here, so the caller passes only the first ten bytes
  // when it wants a leading date.
  if (!day || !c.done()) return std::nullopt;
  const auto [y, mo, d] = *day;
  return utc_seconds(y, mo, d, 0, 0, 0);
}

}  // namespace

std::optional<int64_t> parse_date_text(std::string_view text) {
  // The text is trimmed of Unicode white space, with invalid UTF-8 repaired, before any grammar
  // sees it.
  const std::string t = trim_white_space(text);
  if (auto v = parse_rfc2822(t)) return v;
  // The order matters. "2024-05-04T10:00:00Z" fails the RFC 2822 reader at once and reads fully as
  // RFC 3339. "2024-05-04 noon" fails both, then its first ten bytes give midnight UTC of
  // 2024-05-04.
  if (t.size() >= 19)
    if (auto v = parse_rfc3339(t)) return v;
  // All ten bytes must be ASCII for the date to read, so a cut inside a
  // character never reads.
  if (t.size() >= 10)
    if (auto v = parse_plain_date(std::string_view(t).substr(0, 10))) return v;
  return std::nullopt;
}

std::optional<int64_t> parse_capture_stamp(std::string_view text) {
  // Six fixed-width fields with no separators and nothing after them. "20230504120000" gives
  // 2023-05-04 12:00:00 UTC, while a 13- or 15-digit text fails.
  DateCursor c(text);
  auto y = c.digits(4);
  auto mo = c.digits(2);
  auto d = c.digits(2);
  auto h = c.digits(2);
  auto mi = c.digits(2);
  auto s = c.digits(2);
  if (!y || !mo || !d || !h || !mi || !s || !c.done()) return std::nullopt;
  return utc_seconds(*y, *mo, *d, *h, *mi, *s);
}

}  // namespace tv
