/*
 * Decodes and encodes UTF-8 by hand, turning each bad byte into U+FFFD, and builds the repair,
 * lowering, trimming and splitting of text on that. Character classes come from GLib's Unicode
 * tables, plus short lists for Case_Ignorable and Cased that feed the final-sigma test in
 * unicode_lower. The functions walk a string with next_code_point, which always moves a byte index
 * forward, so invalid input never stalls a loop.
 */
#include "core/unicode.h"

#include <glib.h>

#include <algorithm>
#include <bitset>

#include "core/text.h"

namespace tv {

namespace {

// Unicode Case_Ignorable: marks, format characters, modifier letters and
// symbols, and the word-break MidLetter / MidNumLet / Single_Quote set (the
// full stop among them, which matters for the final-sigma rule in hosts).
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
    case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Unicode Cased: the three cased letter categories plus the common
// Other_Lowercase / Other_Uppercase ranges.
bool is_cased(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      break;
  }
  return c == 0x00AA || c == 0x00BA || (c >= 0x02B0 && c <= 0x02B8) ||
         (c >= 0x02C0 && c <= 0x02C1) || (c >= 0x02E0 && c <= 0x02E4) ||
         (c >= 0x2160 && c <= 0x217F) || (c >= 0x24B6 && c <= 0x24E9);
}

// The Final_Sigma context: a cased letter before (past case-ignorables) and
// none after.  Case-ignorable wins over cased, as in the reference algorithm.
bool is_final_sigma(const std::u32string& s, size_t i) {
  auto cased_run = [&](auto next, auto done) {
    // Walks away from i in one direction, skipping case-ignorables; the first other character
    // decides the result.
    for (size_t j = next(i); !done(j); j = next(j)) {
      if (is_case_ignorable(s[j])) continue;
      return is_cased(s[j]);
    }
    return false;
  };
  const bool before = i > 0 && cased_run([](size_t j) { return j - 1; },
                                         [](size_t j) { return j == static_cast<size_t>(-1); });
  // In "ΟΔΟΣ.COM" the sigma has a cased letter before it, but the '.' after it is skipped and C is
  // cased, so it lowers to σ. In "ΟΔΟΣ." nothing cased follows, so it becomes ς.
  if (!before) return false;
  const bool after = cased_run([](size_t j) { return j + 1; }, [&](size_t j) { return j >= s.size(); });
  return !after;
}

std::string repaired(std::string_view s, bool keep_nul) {
  // Fast path: valid text without NULs is returned as it is.
  const char* end = nullptr;
  // With an explicit length GLib counts a NUL byte as invalid, so text with NULs takes the slow
  // path, where keep_nul decides whether they stay.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end) &&
      end == s.data() + s.size()) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Bad bytes come back as U+FFFD, so the output is always valid UTF-8.
    const char32_t cp = next_code_point(s, i);
    if (cp != 0 || keep_nul) append_utf8(out, cp);
  }
  return out;
}

}  // namespace

char32_t next_code_point(std::string_view s, size_t& i) {
  // Needs i < s.size(). Every path below moves i forward by at least one byte.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    // A continuation byte or a byte that starts no sequence is one bad byte: U+FFFD, and i moves
    // one step.
    return 0xFFFD;
  }
  if (i + static_cast<size_t>(len) > s.size()) {
    // A sequence cut off by the end replaces only its lead byte. For example, E2 82 at the end
    // gives two U+FFFD.
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // For example, C3 A9 starts with cp 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes to 0,
  // which is below min 0x80, so it becomes U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // A value that can't be encoded is written as U+FFFD instead of as bad bytes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example, 0xE9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string repair_utf8(std::string_view s) { return repaired(s, true); }

std::string clean_utf8(std::string_view s) { return repaired(s, false); }

bool is_unicode_space(char32_t c) {
  // Most characters of a text are ASCII: those are answered from a table
  // made once from the list.
  static const std::bitset<0x80> ascii = [] {
    std::bitset<0x80> b;
    for (char32_t w : unicode_white_space())
      if (w < 0x80) b.set(w);
    return b;
  }();
  if (c < 0x80) return ascii.test(c);
  const auto ws = unicode_white_space();
  // Beyond ASCII, the list is searched linearly on each call.
  return std::find(ws.begin(), ws.end(), c) != ws.end();
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    // The ASCII path leaves out the underscore and all punctuation.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
    // Vowel signs and other marks are part of the words of many scripts.
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

std::string unicode_lower(std::string_view s) {
  // All-ASCII input takes the byte-by-byte path with no decoding.
  if (std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
    return ascii_lower(s);
  std::u32string cps;
  cps.reserve(s.size());
  for (size_t i = 0; i < s.size();) cps.push_back(next_code_point(s, i));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    // This code point lowers to two, 0x0069 and then 0x0307, which the one-to-one
    // g_unichar_tolower can't produce.
    if (c == 0x0130) {
      append_utf8(out, 0x0069);
      append_utf8(out, 0x0307);
    } else if (c == 0x03A3) {
      append_utf8(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      // Bad bytes reach this point as U+FFFD, which lowering leaves unchanged.
      append_utf8(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
    }
  }
  return out;
}

std::string trim_unicode(std::string_view s) {
  size_t i = 0;
  // start = s.size() marks that no content has been seen yet; end becomes the byte after the last
  // non-space code point.
  size_t start = s.size();
  size_t end = 0;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t cp = next_code_point(s, i);
    if (!is_unicode_space(cp)) {
      if (start == s.size()) start = at;
      end = i;
    }
  }
  // Empty or all-space input leaves start at s.size() and end at 0, which gives "".
  if (start >= end) return "";
  return std::string(s.substr(start, end - start));
}

// trim_unicode returns the original bytes, so the repair runs only on the part that remains.
std::string trim_white_space(std::string_view s) { return repair_utf8(trim_unicode(s)); }

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    if (is_unicode_space(next_code_point(s, i))) {
      // Runs of white space give no empty words, and words keep their original bytes without
      // repair.
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur.append(s.substr(start, i - start));
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

std::string first_code_points(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    // Each bad byte counts as one code point, and a valid sequence is never cut in the middle.
    next_code_point(s, i);
    ++count;
  }
  // For example, an n of 0 gives "".
  return std::string(s.substr(0, i));
}

}  // namespace tv
