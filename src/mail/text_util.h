#pragma once
// Unicode helpers of the mail store: UTF-8 repair, white space and word
// characters in the Unicode sense, and full lower-casing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv::mail {

// Decodes one code point at `i` and advances `i`; invalid bytes give U+FFFD
// and advance by one.
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);

// The text with invalid UTF-8 replaced by U+FFFD and NUL characters removed,
// so that every text the store keeps is valid UTF-8 without embedded NULs.
std::string clean_utf8(std::string_view s);

// White_Space property of Unicode.
bool is_unicode_space(char32_t c);
// Alphabetic or numeric (letters of every script, digits, and the marks
// that belong to letters), the characters that make up a search word.
bool is_word_char(char32_t c);

// Full Unicode lower-casing of valid UTF-8.
std::string unicode_lower(std::string_view s);

// Removes Unicode white space from both ends.
std::string trim_unicode(std::string_view s);

// The words of the text (split at Unicode white space) joined by one space.
std::string collapse_words(std::string_view s);

// The first `n` code points of the text.
std::string first_code_points(std::string_view s, size_t n);

}  // namespace tv::mail
