// The Unicode rules the mail store and the lookups share: one white-space
// set (the page's list) and one lower-case mapping, the same in every locale.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/unicode.h"

using namespace tv;

namespace {

TEST(UnicodeText, WhiteSpaceIsExactlyTheListedCodePoints) {
  const auto ws = unicode_white_space();
  ASSERT_EQ(ws.size(), 25u);
  for (char32_t c = 0; c < 0x3100; ++c)
    EXPECT_EQ(is_unicode_space(c), std::find(ws.begin(), ws.end(), c) != ws.end()) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2007', U'\u3000'})
    EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<uint32_t>(c);
  // Neither format characters nor the byte-order mark are white space.
  for (char32_t c : {U'\u200B', U'\u2060', U'\uFEFF', U'\u001F', U'\u0000'})
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<uint32_t>(c);
}

// The registrable-domain table covers the special cases (İ, the final
// sigma); these are the store's texts.
TEST(UnicodeText, LowerCaseIsTheFullMapping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Info@Contoh.CO.ID", "info@contoh.co.id"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},  // NUL kept; clean_utf8 drops it
      {"\xC3\x89LODIE \xC3\x84RGER", "\xC3\xA9lodie \xC3\xA4rger"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                                        // invalid byte -> U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.want) << c.in;
}

TEST(UnicodeText, TrimsAndSplitsAtUnicodeWhiteSpace) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  EXPECT_EQ(trim_unicode(nbsp + " a b\t" + ideographic), "a b");
  EXPECT_EQ(trim_unicode(nbsp + ideographic), "");
  // Outside text is repaired as well; the store's own text is left as it is.
  EXPECT_EQ(trim_unicode(" a\xFF "), "a\xFF");
  EXPECT_EQ(trim_white_space(" a\xFF "), "a\xEF\xBF\xBD");
  EXPECT_EQ(split_white_space(ideographic + "v=spf1" + nbsp + nbsp + "-all "),
            (std::vector<std::string>{"v=spf1", "-all"}));
  EXPECT_TRUE(split_white_space(" \t" + nbsp).empty());
}

}  // namespace
