#include <gtest/gtest.h>

#include "core/text.h"

using namespace tv;

namespace {

// Only the 26 ASCII letters change; every other byte, UTF-8 sequences and
// bytes that are letters in 8-bit locales included, stays as it is.
TEST(AsciiText, CaseMappingTouchesOnlyAsciiLetters) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Hello, World 09", "hello, world 09", "HELLO, WORLD 09"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"Caf\xC3\x89 \xC0\xE0", "caf\xC3\x89 \xC0\xE0", "CAF\xC3\x89 \xC0\xE0"},
      {std::string_view("A\0b", 3), std::string_view("a\0b", 3), std::string_view("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(ascii_upper(c.in), c.upper) << c.in;
  }
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    const bool digit = b >= '0' && b <= '9';
    EXPECT_EQ(is_ascii_alpha(c), letter) << b;
    EXPECT_EQ(is_ascii_digit(c), digit) << b;
    EXPECT_EQ(is_ascii_alnum(c), letter || digit) << b;
    if (!letter) {
      EXPECT_EQ(ascii_lower(c), c) << b;
      EXPECT_EQ(ascii_upper(c), c) << b;
    }
  }
}

TEST(AsciiText, CaseInsensitiveComparisons) {
  struct Case {
    std::string_view s, t;
    bool equals, starts, ends, contains;
    size_t find;  // ifind_ascii(s, t)
  };
  constexpr size_t npos = std::string_view::npos;
  const Case cases[] = {
      {"INBOX", "inbox", true, true, true, true, 0},
      {"Bearer abc", "bearer ", false, true, false, true, 0},
      {"x SRC=", "src=", false, false, true, true, 2},
      {"\\Sent \\Junk", "\\junk", false, false, true, true, 6},
      {"ab", "abc", false, false, false, false, npos},  // needle longer than the text
      {"abc", "", false, true, true, true, 0},
      {"", "", true, true, true, true, 0},
      {"\xC3\xA9", "\xC3\x89", false, false, false, false, npos},  // é and É are not ASCII
      {"[", "{", false, false, false, false, npos},              // '[' is not '{' in any case
      {"aXbXc", "xc", false, false, true, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s) + " | " + std::string(c.t));
    EXPECT_EQ(iequals_ascii(c.s, c.t), c.equals);
    EXPECT_EQ(iequals_ascii(c.t, c.s), c.equals);
    EXPECT_EQ(istarts_with_ascii(c.s, c.t), c.starts);
    EXPECT_EQ(iends_with_ascii(c.s, c.t), c.ends);
    EXPECT_EQ(icontains_ascii(c.s, c.t), c.contains);
    EXPECT_EQ(ifind_ascii(c.s, c.t), c.find);
  }
  // The start position: matches before it do not count, one past the end finds nothing.
  EXPECT_EQ(ifind_ascii("</P> </p>", "</p", 1), 5u);
  EXPECT_EQ(ifind_ascii("abc", "", 3), 3u);
  EXPECT_EQ(ifind_ascii("abc", "", 4), npos);
  EXPECT_EQ(ifind_ascii("abc", "c", 9), npos);
}

// Each caller names the white space of its text; what is outside the set stays.
TEST(AsciiText, TrimsExactlyTheNamedSet) {
  struct Case {
    std::string_view set, in, both, end;
  };
  const Case cases[] = {
      {kAsciiSpace, " \t\n\v\f\rx y\r\n\f", "x y", " \t\n\v\f\rx y"},
      {kAsciiSpace, " \t\r\n", "", ""},
      {kAsciiSpace, "", "", ""},
      {kAsciiSpace, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
      {kAsciiBlank, "\t Bearer x \r\n", "Bearer x \r\n", "\t Bearer x \r\n"},
      {kAsciiBlank, " 8080\t", "8080", " 8080"},
      {kSpaceTabCrLf, "\r\n text/html \t", "text/html", "\r\n text/html"},
      {kSpaceTabCrLf, "\fcid\v", "\fcid\v", "\fcid\v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim_ascii(c.in, c.set), c.both);
    EXPECT_EQ(trim_ascii_end(c.in, c.set), c.end);
  }
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(is_ascii_space(c)) << int(c);
  for (char c : {'\0', '\x1c', '\x1f', '\x7f', '\x85', '\xA0', 'x'}) EXPECT_FALSE(is_ascii_space(c)) << int(c);
}

}  // namespace
