/*
 * Implements text.h's ASCII case mapping, comparisons and trims with byte-by-byte loops, and
 * builds the string forms on the per-character ones.
 */
#include "core/text.h"

namespace tv {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool iends_with_ascii(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

size_t ifind_ascii(std::string_view s, std::string_view needle, size_t from) {
  // Checking from first keeps s.size() - from from wrapping. With s "abc", from 3 and an empty
  // needle, the loop still runs once and returns 3.
  if (from > s.size() || needle.size() > s.size() - from) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= s.size(); ++i)
    if (iequals_ascii(s.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

bool icontains_ascii(std::string_view s, std::string_view needle) {
  return ifind_ascii(s, needle) != std::string_view::npos;
}

std::string_view trim_ascii(std::string_view s, std::string_view set) {
  const size_t b = s.find_first_not_of(set);
  // s is empty or made only of characters in the set, so the result is an empty view.
  if (b == std::string_view::npos) return {};
  // The result is a view into s and is valid only as long as s's storage.
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::string_view trim_ascii_end(std::string_view s, std::string_view set) {
  const size_t e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

}  // namespace tv
