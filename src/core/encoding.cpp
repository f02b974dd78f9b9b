/*
 * Writes bytes as hexadecimal text and percent-encodes strings against a byte set, with form
 * encoding as the one case that also turns spaces into "+".
 */
#include "core/encoding.h"

namespace tv {

namespace {

void append_hex(std::string& out, unsigned char b, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  // High half first: byte 0xA5 gives "a5" or "A5".
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 15]);
}

std::string hex_text(std::span<const unsigned char> bytes, bool upper) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) append_hex(out, b, upper);
  return out;
}

std::span<const unsigned char> byte_span(std::string_view s) {
  // Reading the characters as unsigned keeps bytes from 0x80 up in 128..255, the range the set and
  // the digit tables are indexed by.
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string percent_encoded(std::string_view s, const PercentEncodeSet& set, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : byte_span(s)) {
    // The space test comes first, so in form encoding a space becomes "+" although kFormEncodeSet
    // holds it; form_urlencode("a b&") gives "a+b%26".
    if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else if (set.contains(c)) {
      out.push_back('%');
      append_hex(out, c, true);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string hex_lower(std::span<const unsigned char> bytes) { return hex_text(bytes, false); }
std::string hex_upper(std::span<const unsigned char> bytes) { return hex_text(bytes, true); }
std::string hex_lower(std::string_view bytes) { return hex_text(byte_span(bytes), false); }

std::string percent_encode(std::string_view s, const PercentEncodeSet& set) {
  return percent_encoded(s, set, false);
}

std::string form_urlencode(std::string_view s) { return percent_encoded(s, kFormEncodeSet, true); }

}  // namespace tv
