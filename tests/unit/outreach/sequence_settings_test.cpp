/*
 * Checks the sequence settings end to end: reading them from strict JSON as an object or a
 * positional array, writing them back in fixed key order, reading stored text with a fallback to
 * all defaults, and validation that reports only the first broken rule. It also checks the local
 * send window, the next window start and the local day start across weekends and daylight-saving
 * changes. Further tests cover the random helpers with an injected source, the random offset of a
 * send slot, and saturating arithmetic. Time tests pin the zone with ScopedTz and build their
 * expectations with the local wib helper. RandomSourceTest clears the injected source after each
 * test.
 */
#include "outreach/sequence_settings.h"
#include "core/random.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "core/settings.h"
#include "outreach_fixture.h"

using namespace tv;
using tvtest::ScopedTz;

namespace {

// Strict parsing runs first, then conversion to Settings. A parse error is passed on unchanged, so
// a refused case can fail at either stage, and ReadingRules reads this error text at its end.
Result<Settings> read_text(const std::string& text) {
  auto j = parse_json_strict(text);
  if (!j) return std::unexpected(j.error());
  return settings_from_json(*j);
}

// Starts from the defaults and applies one edit, so each expectation names only the fields that
// differ from Settings{}. Because change is an auto parameter, any lambda taking Settings& can be
// passed.
Settings with(auto change) {
  Settings s;
  change(s);
  return s;
}

// Local time of the fixed zone UTC+7 (no daylight saving), computed without
// the code under test.
int64_t wib(int y, int mo, int d, int h, int mi, int s = 0) {
  // timegm reads the fields as UTC. Subtracting seven hours gives the instant that wall time is
  // reached in UTC+7. For example, 2024-01-02 08:00 local is 01:00 UTC on the same day.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) - 7 * 3600;
}

}  // namespace

// Each case gives either the exact Settings the text must produce or nullopt for a refusal. d
// holds all defaults, so "{}" must read back as d, and unknown keys are skipped without changing
// any field.
TEST(SequenceSettingsJson, ReadingRules) {
  Settings d;
  struct Case {
    const char* text;
    std::optional<Settings> want;  // none: refused
  };
  const Case cases[] = {
      {"{}", d},
      {R"({"daily_cap":25})", with([](Settings& s) { s.daily_cap = 25; })},
      {R"({"daily_cap":25,"unknown":[1,{"x":2}],"other":"y"})",
       with([](Settings& s) { s.daily_cap = 25; })},
      {R"({"fu1_template":null,"fu2_template":7})", with([](Settings& s) { s.fu2_template = 7; })},
      {R"({"end_hour":24,"start_hour":0,"skip_weekend":false})", with([](Settings& s) {
         s.start_hour = 0;
         s.end_hour = 24;
         s.skip_weekend = false;
       })},
      // The array form, in key order; a short array leaves the rest at defaults.
      {"[5,6,1,2,9,18,false,10,false,false]",
       Settings{5, 6, 1, 2, 9, 18, false, 10, false, false}},
      {"[5,6]", with([](Settings& s) {
         s.fu1_days = 5;
         s.fu2_days = 6;
       })},
      {"[5,6,1,2,9,18,false,10,false,false,1]", std::nullopt},
      // Any wrong type refuses the whole value.
      {R"({"daily_cap":"25"})", std::nullopt},
      {R"({"start_hour":-1})", std::nullopt},
      {R"({"start_hour":8.5})", std::nullopt},
      {R"({"start_hour":4294967296})", std::nullopt},
      {R"({"fu1_days":null})", std::nullopt},
      {R"({"skip_weekend":null})", std::nullopt},
      {R"({"skip_weekend":1})", std::nullopt},
      {R"({"fu1_template":"3"})", std::nullopt},
      // A key given twice.
      {R"({"daily_cap":25,"daily_cap":30})", std::nullopt},
      // Neither an object nor an array.
      {R"("settings")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
  };
  // EXPECT_EQ compares every field through Settings' equality. An accepted case therefore fails if
  // any field is silently left at its default or set wrongly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_text(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
  // For a value that is neither an object nor an array, the error must name the target type. The
  // check looks only for that substring, so the rest of the wording is free.
  auto bad = read_text(R"("x")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("struct Settings"), std::string::npos) << bad.error();
}

TEST(SequenceSettingsJson, WriterOrderAndRoundTrip) {
  // Positional initialisation in the same order the writer emits the keys: fu1_days 5, fu2_days 6,
  // fu1_template 3, fu2_template none, hours 9 to 18, skip_weekend false, daily_cap 10,
  // include_quote true, default_on false.
  Settings s{5, 6, 3, std::nullopt, 9, 18, false, 10, true, false};
  // An absent template is written as null rather than left out. Reading null for a template gives
  // none, so the round trip below returns exactly s.
  EXPECT_EQ(dump_json(sequence_settings_to_json(s)),
            R"({"fu1_days":5,"fu2_days":6,"fu1_template":3,"fu2_template":null,)"
            R"("start_hour":9,"end_hour":18,"skip_weekend":false,"daily_cap":10,)"
            R"("include_quote":true,"default_on":false})");
  auto back = read_text(dump_json(sequence_settings_to_json(s)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SequenceSettingsStore, UnreadableStoredTextGivesAllDefaults) {
  auto db = tvtest::open_test_db();
  // With no stored row at all, the reader returns the defaults.
  EXPECT_EQ(read_sequence_settings(*db), Settings{});  // absent
  struct Case {
    const char* stored;
    int64_t daily_cap;
  };
  const Case cases[] = {
      {"{}", 40},
      {R"({"daily_cap":25})", 25},
      {R"({"daily_cap":"25"})", 40},
      {R"({"start_hour":-1,"daily_cap":25})", 40},
      {R"({"daily_cap":25,"daily_cap":25})", 40},
      {"not json", 40},
      {"", 40},
  };
  // Each case overwrites the same key. Any text the strict reader refuses (a wrong type, an
  // out-of-range hour, a duplicate key, non-JSON or empty text) gives all defaults rather than a
  // partial merge. So daily_cap falls back to 40 even when the refused text also sets 25.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(write_setting(*db, "sequence", c.stored).has_value());
    Settings got = read_sequence_settings(*db);
    EXPECT_EQ(got, with([&](Settings& s) { s.daily_cap = c.daily_cap; }));
  }
}

// The expected order is days, then hours, then span, then cap. Cases that break two rules show the
// earlier rule's message wins: fu1_days 0 with cap 0 gives days, and 9 to 10 with cap 0 gives
// span. An end hour of 24 is allowed but 25 is not, and 22 to 24 meets the two-hour minimum
// exactly.
TEST(SequenceSettingsValidation, FirstFailingRuleWins) {
  const std::string days = "Jarak follow-up harus 1–30 hari.";
  const std::string hours = "Jam kirim tidak valid: jam mulai harus lebih awal dari jam selesai.";
  const std::string span = "Rentang jam kirim minimal 2 jam.";
  const std::string cap = "Batas kirim harian harus 1–500.";
  struct Case {
    Settings s;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {Settings{}, std::nullopt},
      {with([](Settings& s) { s.fu1_days = 0; s.daily_cap = 0; }), days},
      {with([](Settings& s) { s.fu2_days = 31; }), days},
      {with([](Settings& s) { s.fu1_days = 30; s.fu2_days = 1; }), std::nullopt},
      {with([](Settings& s) { s.start_hour = 9; s.end_hour = 10; s.daily_cap = 0; }), span},
      {with([](Settings& s) { s.start_hour = 18; s.end_hour = 17; }), hours},
      {with([](Settings& s) { s.start_hour = 8; s.end_hour = 8; }), hours},
      {with([](Settings& s) { s.start_hour = 24; s.end_hour = 24; }), hours},
      {with([](Settings& s) { s.start_hour = 8; s.end_hour = 25; }), hours},
      {with([](Settings& s) { s.start_hour = 8; s.end_hour = 24; }), std::nullopt},
      {with([](Settings& s) { s.start_hour = 22; s.end_hour = 24; }), std::nullopt},
      {with([](Settings& s) { s.daily_cap = 0; }), cap},
      {with([](Settings& s) { s.daily_cap = 501; }), cap},
      {with([](Settings& s) { s.daily_cap = 500; }), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(validate_sequence_settings(cases[i].s), cases[i].want);
  }
}

// The default window is 8 to 17, and the hour range is half-open. So 08:00:00 and 16:59:59 are
// inside, while 07:59:59 and 17:00:00 are outside. Saturday and Sunday fall outside only when
// skip_weekend is set.
TEST(SendWindow, WindowCases) {
  ScopedTz tz("WIB-7");
  Settings weekdays;  // 8 to 17, weekends skipped
  Settings every_day = with([](Settings& s) { s.skip_weekend = false; });
  // 2024-01-02 is a Tuesday, 2024-01-05 a Friday, 2024-01-06 a Saturday.
  struct InCase {
    int64_t t;
    const Settings* s;
    bool want;
  };
  const InCase in_cases[] = {
      {wib(2024, 1, 2, 8, 0, 0), &weekdays, true},
      {wib(2024, 1, 2, 7, 59, 59), &weekdays, false},
      {wib(2024, 1, 2, 16, 59, 59), &weekdays, true},
      {wib(2024, 1, 2, 17, 0, 0), &weekdays, false},
      {wib(2024, 1, 6, 10, 0, 0), &weekdays, false},
      {wib(2024, 1, 6, 10, 0, 0), &every_day, true},
      {wib(2024, 1, 7, 10, 0, 0), &weekdays, false},
      {wib(2024, 1, 8, 10, 0, 0), &weekdays, true},
  };
  for (const auto& c : in_cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(in_send_window(c.t, *c.s), c.want);
  }

  // empty has no hours at all, and late starts after the day ends. Neither can produce a window
  // start.
  Settings empty = with([](Settings& s) { s.start_hour = 10; s.end_hour = 10; });
  Settings late = with([](Settings& s) { s.start_hour = 24; s.end_hour = 25; });
  struct StartCase {
    int64_t t;
    const Settings* s;
    int64_t want;
  };
  // From before the window, the start is 08:00 the same day. From after it, the start is 08:00 on
  // the next allowed day. With weekends skipped, Friday 17:30 and Saturday 03:00 both move to
  // Monday 2024-01-08 08:00.
  const StartCase start_cases[] = {
      // Inside: the time itself.
      {wib(2024, 1, 2, 9, 13, 7), &weekdays, wib(2024, 1, 2, 9, 13, 7)},
      // Before the window on the same day.
      {wib(2024, 1, 2, 6, 15), &weekdays, wib(2024, 1, 2, 8, 0)},
      // After the window: the next day.
      {wib(2024, 1, 2, 23, 0), &weekdays, wib(2024, 1, 3, 8, 0)},
      // Friday evening across the weekend, and without skipping it.
      {wib(2024, 1, 5, 17, 30), &weekdays, wib(2024, 1, 8, 8, 0)},
      {wib(2024, 1, 5, 17, 30), &every_day, wib(2024, 1, 6, 8, 0)},
      {wib(2024, 1, 6, 3, 0), &weekdays, wib(2024, 1, 8, 8, 0)},
      // No date within the nine yields a window start: the time itself.
      {wib(2024, 1, 2, 6, 15), &empty, wib(2024, 1, 2, 6, 15)},
      {wib(2024, 1, 2, 6, 15), &late, wib(2024, 1, 2, 6, 15)},
  };
  for (const auto& c : start_cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(next_window_start(c.t, *c.s), c.want);
  }
}

// The window from 2 to 5 every day makes the window start fall inside the spring gap and the
// autumn overlap. local::at returns none for a wall time that does not exist, and the earlier of
// two instants for a wall time that occurs twice; here they are 3600 s apart.
TEST(SendWindow, DaylightSavingGapAndOverlap) {
  // Central European rules: 2024-03-31 02:00 jumps to 03:00; on 2024-10-27
  // the hour from 02:00 to 03:00 is lived twice.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  Settings s = with([](Settings& x) {
    x.start_hour = 2;
    x.end_hour = 5;
    x.skip_weekend = false;
  });
  EXPECT_EQ(local::at(2024, 3, 31, 2, 30, 0), std::nullopt);
  EXPECT_EQ(local::at(2024, 10, 27, 2, 30, 0), std::optional<int64_t>(1729989000));
  EXPECT_EQ(local::at(2024, 10, 27, 12, 0, 0), std::optional<int64_t>(1730026800));

  // Gap: 02:00 does not exist on 31 March, so the start moves to 1 April.
  EXPECT_EQ(next_window_start(1711841400 /* 03-31 00:30 CET */, s), 1711929600);
  // Overlap: the earlier 02:00 (summer time) is taken.
  EXPECT_EQ(next_window_start(1729981800 /* 10-27 00:30 CEST */, s), 1729987200);
  // The second 02:30 is still hour 2 on the wall clock.
  EXPECT_TRUE(in_send_window(1729992600, s));
}

// local_day_start maps a time to the instant its local day began. Each block uses its own
// ScopedTz, which is released at the closing brace, so the zones do not mix.
TEST(SendWindow, LocalDayStart) {
  {
    ScopedTz tz("WIB-7");
    const int64_t midnight = wib(2024, 1, 2, 0, 0, 0);
    EXPECT_EQ(local_day_start(midnight), midnight);
    EXPECT_EQ(local_day_start(wib(2024, 1, 2, 23, 59, 59)), midnight);
  }
  {
    // Midnight of 2024-10-20 is skipped: the UTC day start is used.
    ScopedTz tz("BRT3BRST,M10.3.0/0,M2.3.0/0");
    EXPECT_EQ(local_day_start(1729432800 /* 10-20 12:00 BRST */), 1729382400);
    EXPECT_EQ(local_day_start(1729350000 /* 10-19 12:00 BRT */), 1729306800);
  }
  {
    // Midnight of 2025-02-16 occurs twice: the earlier one counts.
    ScopedTz tz("XST3XDT,M10.3.0/0,M2.3.0/1");
    EXPECT_EQ(local_day_start(1739718000 /* 02-16 12:00 XST */), 1739671200);
  }
  // Times without a local representation fall back to the UTC day, without overflow.
  ScopedTz tz("UTC0");
  EXPECT_EQ(local_day_start(std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::min());
  const int64_t big = std::numeric_limits<int64_t>::max();
  // Rounding down by big % 86400 cannot overflow. At the minimum int64 value the result stays at
  // the minimum.
  EXPECT_EQ(local_day_start(big), big - big % 86400);
}

// Tests that inject a random source use this fixture. TearDown runs even after a failed ASSERT
// ends the test early, so a fixed draw never reaches a later test.
class RandomSourceTest : public ::testing::Test {
 protected:
  void TearDown() override { set_random_source_for_testing({}); }
};

TEST_F(RandomSourceTest, RandomBetweenBounds) {
  // A range with equal or reversed bounds returns the first bound: (5,5) gives 5 and (7,3) gives
  // 7.
  EXPECT_EQ(random_between(5, 5), 5);
  EXPECT_EQ(random_between(7, 3), 7);
  for (int i = 0; i < 2000; ++i) {
    int64_t v = random_between(-3, 4);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 4);
  }
  // The full 64-bit span must not overflow.
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  // The injected source yields 128 bits, so the full span of 2^64 values can be served. All ones
  // maps to hi and zero maps to lo.
  set_random_source_for_testing([] { return ~static_cast<unsigned __int128>(0); });
  EXPECT_EQ(random_between(lo, hi), hi);
  set_random_source_for_testing([] { return static_cast<unsigned __int128>(0); });
  EXPECT_EQ(random_between(lo, hi), lo);
  // Both ends are reachable.
  set_random_source_for_testing([] { return static_cast<unsigned __int128>(7); });
  EXPECT_EQ(random_between(3, 10), 10);
  set_random_source_for_testing([] { return static_cast<unsigned __int128>(8); });
  EXPECT_EQ(random_between(3, 10), 3);
}

// In the 128-bit value, bits 79 to 76 hold the version nibble, which must be 4. Bits 63 to 62 hold
// the variant, which must be binary 10. The last check only requires two draws to differ.
TEST(RandomUuid, VersionAndVariantBits) {
  for (int i = 0; i < 16; ++i) {
    unsigned __int128 v = random_uuid_value();
    EXPECT_EQ(static_cast<unsigned>((v >> 76) & 0xf), 4u);
    EXPECT_EQ(static_cast<unsigned>((v >> 62) & 0x3), 2u);
  }
  EXPECT_NE(random_uuid_value(), random_uuid_value());
}

// Without an injected source, the real random source is used here. Inside the window the slot is
// the time itself.
TEST_F(RandomSourceTest, SendSlotOffsetBounds) {
  ScopedTz tz("WIB-7");
  Settings s;
  const int64_t inside = wib(2024, 1, 2, 10, 0);
  const int64_t early = wib(2024, 1, 2, 6, 15);
  const int64_t start = wib(2024, 1, 2, 8, 0);
  EXPECT_EQ(next_send_slot(inside, s), inside);  // no offset inside the window
  // Starting from 06:15, every real draw lands between the 08:00 start and 40 minutes after it.
  for (int i = 0; i < 500; ++i) {
    int64_t slot = next_send_slot(early, s);
    ASSERT_GE(slot, start);
    ASSERT_LE(slot, start + 2400);
  }
  // The largest draw lands exactly on the bound; one more wraps to zero.
  set_random_source_for_testing([] { return static_cast<unsigned __int128>(2400); });
  EXPECT_EQ(next_send_slot(early, s), start + 2400);
  set_random_source_for_testing([] { return static_cast<unsigned __int128>(2401); });
  EXPECT_EQ(next_send_slot(early, s), start);
  // A one-hour window leaves 3000 s of room: still capped at 2400.
  Settings narrow = with([](Settings& x) { x.start_hour = 8; x.end_hour = 9; });
  set_random_source_for_testing([] { return ~static_cast<unsigned __int128>(0); });
  int64_t slot = next_send_slot(early, narrow);
  EXPECT_GE(slot, start);
  EXPECT_LE(slot, start + 2400);
}

// Each operation clamps to the int64 maximum or minimum when the exact result would overflow, and
// is exact otherwise. sub(0, min) is the case where plain negation of the minimum would overflow.
TEST(SaturatingArithmetic, ClampsInsteadOfOverflowing) {
  constexpr int64_t mx = std::numeric_limits<int64_t>::max();
  constexpr int64_t mn = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(sat::mul(mx / 2, 86400), mx);
  EXPECT_EQ(sat::mul(-(mx / 2), 86400), mn);
  EXPECT_EQ(sat::mul(3, 86400), 259200);
  EXPECT_EQ(sat::add(mx, 1), mx);
  EXPECT_EQ(sat::add(mn, -1), mn);
  EXPECT_EQ(sat::add(10, -3), 7);
  EXPECT_EQ(sat::sub(mx, -1), mx);
  EXPECT_EQ(sat::sub(mn, 1), mn);
  EXPECT_EQ(sat::sub(0, mn), mx);
  EXPECT_EQ(sat::sub(10, 3), 7);
}
