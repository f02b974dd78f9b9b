/*
 * UTF-8 helpers for mail text. next_code_point decodes one code point at a time, turning each
 * malformed or truncated sequence into U+FFFD and stepping one byte, and append_utf8 encodes one
 * back. The other functions walk a string with these two to clean it, lower-case it, trim it,
 * collapse its spaces or cut it, using glib for validation, character classes and case mapping.
 */
#include "mail/text_util.h"

#include <glib.h>

#include "core/text.h"

namespace tv::mail {

// Precondition: i < s.size(). Moves i past the sequence, or by one byte on any error; for example,
// C3 A9 gives (0x03 << 6) | 0x29 = U+00E9 and i += 2.
char32_t next_code_point(std::string_view s, size_t& i) {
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
    return 0xFFFD;
  }
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, which is below min 0x80), values past U+10FFFF and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Out-of-range and surrogate values are written as U+FFFD so the output stays valid UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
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

std::string clean_utf8(std::string_view s) {
  // Fast path: valid and NUL-free text is returned as it is.
  const char* end = nullptr;
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end) &&
      end == s.data() + s.size()) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char32_t cp = next_code_point(s, i);
    // NUL code points are dropped, and each bad byte becomes one U+FFFD.
    if (cp != 0) append_utf8(out, cp);
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    // Only ASCII letters and digits count here; underscore and punctuation do not.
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
  const std::string valid = clean_utf8(s);
  bool ascii = true;
  for (unsigned char ch : valid) {
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII skips glib; the input is already valid UTF-8, and a null result gives an empty
  // string.
  if (ascii) return ascii_lower(valid);
  gchar* low = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = low ? low : "";
  g_free(low);
  return out;
}

std::string trim_unicode(std::string_view s) {
  size_t i = 0;
  // start = s.size() means no non-space code point has been seen yet, and end is the byte after
  // the last one. The result is bytes of s as given, and all-space or empty input gives "".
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
  if (start >= end) return "";
  return std::string(s.substr(start, end - start));
}

std::string collapse_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t cp = next_code_point(s, i);
    if (is_unicode_space(cp)) {
      // Leading spaces vanish because this is set only after output exists, and a trailing run is
      // never written because the space goes out only before the next character.
      pending_space = !out.empty();
      continue;
    }
    (void)at;
    if (pending_space) out += ' ';
    pending_space = false;
    append_utf8(out, cp);
  }
  return out;
}

std::string first_code_points(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  // Each malformed byte counts as one code point, and the cut falls on a sequence boundary of the
  // original bytes.
  while (i < s.size() && count < n) {
    next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace tv::mail
