#pragma once
// Unicode text rules of every layer, independent of the process locale:
// UTF-8 decoding and repair, white space (Unicode White_Space), word
// characters and full lower-casing.  The mail store keeps, searches and
// compares its texts by them; the domain and sender lookups and team mode
// read outside text (DNS records, web pages, form fields) by them.
// Pure functions; any thread may call them.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// Decodes one code point at `i` and advances `i`; invalid bytes give U+FFFD
// and advance by one.
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view s);
// The same, and NUL characters removed, so that every text the store keeps
// is valid UTF-8 without embedded NULs.
std::string clean_utf8(std::string_view s);

// The code points of Unicode's White_Space property.  The page trims by the
// same list: both are generated from data/domain_lists.json.
std::span<const char32_t> unicode_white_space();
// One of unicode_white_space().
bool is_unicode_space(char32_t c);
// Alphabetic or numeric (letters of every script, digits, and the marks
// that belong to letters), the characters that make up a search word.
bool is_word_char(char32_t c);

// Full Unicode lower case: the default mapping with its unconditional
// special case (capital I with dot above) and the final sigma, as a
// browser's toLowerCase() does and whatever the process locale.  Invalid
// UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view s);

// Removes Unicode white space from both ends; the rest is left as it is.
std::string trim_unicode(std::string_view s);
// The same for outside text: invalid UTF-8 is replaced as by repair_utf8.
std::string trim_white_space(std::string_view s);
// The pieces between runs of Unicode white space; none for a blank text.
std::vector<std::string> split_white_space(std::string_view s);

// The first `n` code points of the text.
std::string first_code_points(std::string_view s, size_t n);

}  // namespace tv
