#pragma once
// Bytes written as ASCII text: hexadecimal digits (hashes, tokens, UUIDs,
// key ids) and percent-encoding (addresses and form bodies).  Pure
// functions; any thread may call them.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tv {

// The value of one hexadecimal digit of either case; -1 for another character.
inline constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte as two hexadecimal digits, in lower or upper case.
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_upper(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);

// The bytes percent_encode writes as "%XX" (upper-case digits).
class PercentEncodeSet {
 public:
  // The bytes below 0x20 and above 0x7E: the URL standard's C0 control set.
  static constexpr PercentEncodeSet c0_control() {
    PercentEncodeSet s;
    for (unsigned c = 0; c < 256; ++c)
      if (c < 0x20 || c > 0x7E) s.add(static_cast<unsigned char>(c));
    return s;
  }
  // Every byte but the ASCII letters, the digits and those of `keep`.
  static constexpr PercentEncodeSet all_but_alnum_and(std::string_view keep) {
    PercentEncodeSet s;
    for (unsigned c = 0; c < 256; ++c) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && keep.find(static_cast<char>(c)) == std::string_view::npos)
        s.add(static_cast<unsigned char>(c));
    }
    return s;
  }
  // This set and the characters of `more`.
  constexpr PercentEncodeSet plus(std::string_view more) const {
    PercentEncodeSet s = *this;
    for (char c : more) s.add(static_cast<unsigned char>(c));
    return s;
  }
  constexpr bool contains(unsigned char c) const { return (bits_[c / 64] >> (c % 64)) & 1u; }

 private:
  constexpr void add(unsigned char c) { bits_[c / 64] |= uint64_t{1} << (c % 64); }
  std::array<uint64_t, 4> bits_{};
};

// The sets of the URL standard, each one built on the one before it.
inline constexpr PercentEncodeSet kFragmentEncodeSet = PercentEncodeSet::c0_control().plus(" \"<>`");
inline constexpr PercentEncodeSet kQueryEncodeSet = PercentEncodeSet::c0_control().plus(" \"#<>");
inline constexpr PercentEncodeSet kSpecialQueryEncodeSet = kQueryEncodeSet.plus("'");
inline constexpr PercentEncodeSet kPathEncodeSet = kQueryEncodeSet.plus("?^`{}");
inline constexpr PercentEncodeSet kUserinfoEncodeSet = kPathEncodeSet.plus("/:;=@[\\]|");
// Everything but RFC 3986's unreserved characters (letters, digits and
// "-._~"): a value that must reach a server as one piece of a path or a
// query, whatever it holds.
inline constexpr PercentEncodeSet kUnreservedOnlyEncodeSet = PercentEncodeSet::all_but_alnum_and("-._~");
// application/x-www-form-urlencoded: everything but letters, digits and
// "*-._" (its space is written "+"; see form_urlencode).
inline constexpr PercentEncodeSet kFormEncodeSet = PercentEncodeSet::all_but_alnum_and("*-._");

// `s` with each byte of `set` written as "%XX".
std::string percent_encode(std::string_view s, const PercentEncodeSet& set);

// A name or value of an application/x-www-form-urlencoded body: a space
// becomes "+", the other bytes of kFormEncodeSet "%XX".
std::string form_urlencode(std::string_view s);

}  // namespace tv
