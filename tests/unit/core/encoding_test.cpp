// Hexadecimal digits and percent-encoding: one encoder, and each encode set
// checked byte by byte against the characters its standard lists.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/encoding.h"
#include "core/random.h"

using namespace tv;

namespace {

bool is_alnum(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

TEST(PercentEncoding, EachSetHoldsExactlyItsListedBytes) {
  struct Case {
    const char* name;
    const PercentEncodeSet& set;
    // The printable ASCII characters the set holds besides the C0 control
    // set (controls and bytes above 0x7E), which every URL set holds.
    std::string_view listed;
  };
  const Case url_sets[] = {
      {"fragment", kFragmentEncodeSet, " \"<>`"},
      {"query", kQueryEncodeSet, " \"#<>"},
      {"special query", kSpecialQueryEncodeSet, " \"#'<>"},
      {"path", kPathEncodeSet, " \"#<>?^`{}"},
      {"userinfo", kUserinfoEncodeSet, " \"#/:;<=>?@[\\]^`{|}"},
  };
  for (const auto& c : url_sets)
    for (unsigned b = 0; b < 256; ++b)
      EXPECT_EQ(c.set.contains(static_cast<unsigned char>(b)),
                b < 0x20 || b > 0x7E || c.listed.find(static_cast<char>(b)) != std::string_view::npos)
          << c.name << " " << b;
  // These two keep only letters, digits and a few marks.
  const Case keep_sets[] = {{"unreserved only", kUnreservedOnlyEncodeSet, "-._~"}, {"form", kFormEncodeSet, "*-._"}};
  for (const auto& c : keep_sets)
    for (unsigned b = 0; b < 256; ++b)
      EXPECT_EQ(c.set.contains(static_cast<unsigned char>(b)),
                !is_alnum(b) && c.listed.find(static_cast<char>(b)) == std::string_view::npos)
          << c.name << " " << b;
}

TEST(PercentEncoding, EncodesBytesWithUpperCaseDigits) {
  EXPECT_EQ(percent_encode("/a b/\xC3\xA7?x", kPathEncodeSet), "/a%20b/%C3%A7%3Fx");
  EXPECT_EQ(percent_encode("_dmarc.x-y.com", kUnreservedOnlyEncodeSet), "_dmarc.x-y.com");
  EXPECT_EQ(percent_encode(std::string("a\0&", 3), kUnreservedOnlyEncodeSet), "a%00%26");
  EXPECT_EQ(percent_encode("", kFragmentEncodeSet), "");
  EXPECT_EQ(form_urlencode("  a+b "), "++a%2Bb+");
}

TEST(HexDigits, EncodeEachByteAndReadEachDigit) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(hex_upper(bytes), "000FA0FF");
  EXPECT_EQ(hex_lower(std::string_view("\x7f\x80", 2)), "7f80");
  const std::string_view digits = "0123456789abcdef", upper = "0123456789ABCDEF";
  for (unsigned b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const size_t lo = digits.find(c), up = upper.find(c);
    const int want = lo != std::string_view::npos ? static_cast<int>(lo)
                     : up != std::string_view::npos ? static_cast<int>(up)
                                                    : -1;
    EXPECT_EQ(hex_digit_value(c), want) << b;
  }
}

// The 8-4-4-4-12 form of RFC 4122: lower-case digits, version 4 and the
// RFC's variant in their places.
TEST(RandomUuid, WrittenInTheCanonicalForm) {
  for (int i = 0; i < 8; ++i) {
    const std::string u = random_uuid();
    ASSERT_EQ(u.size(), 36u) << u;
    for (size_t at = 0; at < u.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23)
        EXPECT_EQ(u[at], '-') << u;
      else
        EXPECT_NE(std::string_view("0123456789abcdef").find(u[at]), std::string_view::npos) << u;
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
  }
}

}  // namespace
