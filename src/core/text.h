#pragma once
// ASCII text helpers: case mapping, case-insensitive comparison and
// trimming.  Only the 26 ASCII letters change case and only the listed
// ASCII characters count as white space, whatever the process locale says
// (GTK sets the user's locale at start-up, and protocol words, header
// values and host names must not depend on it).  Bytes of 0x80 and above
// are left as they are, so UTF-8 text passes through unharmed.
#include <cstddef>
#include <string>
#include <string_view>

namespace tv {

// White-space sets for trim_ascii: each caller names the set its text uses.
// isspace() of the C locale: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// isblank() of the C locale: the white space allowed around HTTP header values.
inline constexpr std::string_view kAsciiBlank = " \t";
// Space, tab and line ends: the white space around the words of a MIME header value.
inline constexpr std::string_view kSpaceTabCrLf = " \t\r\n";

inline constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// One of the characters of kAsciiSpace.
inline constexpr bool is_ascii_space(char c) { return kAsciiSpace.find(c) != std::string_view::npos; }

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Equal, starting with, ending with, containing, ignoring ASCII case.
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);
bool iends_with_ascii(std::string_view s, std::string_view suffix);
bool icontains_ascii(std::string_view s, std::string_view needle);
// Position of the first `needle` in `s` at or after `from`, ignoring ASCII
// case; npos when there is none.  As std::string_view::find, an empty
// needle is found at `from` when `from` is within `s`.
size_t ifind_ascii(std::string_view s, std::string_view needle, size_t from = 0);

// `s` without the characters of `set` at either end, or only at its end.
std::string_view trim_ascii(std::string_view s, std::string_view set = kAsciiSpace);
std::string_view trim_ascii_end(std::string_view s, std::string_view set = kAsciiSpace);

}  // namespace tv
