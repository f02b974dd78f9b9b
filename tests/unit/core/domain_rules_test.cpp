// The registrable-domain rule and the free-mail list.  The case table is
// shared with the page's browser suite (tests/e2e), which runs the same
// inputs through the page's rule: both sides must agree on every key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/domain_rules.h"

namespace {

nlohmann::json shared_cases() {
  std::ifstream f(std::string(TARVELO_SOURCE_DIR) + "/tests/unit/core/registrable_domain_cases.json");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return nlohmann::json::parse(text);
}

TEST(RegistrableDomain, SharedTableWithThePage) {
  auto table = shared_cases();
  ASSERT_GE(table["cases"].size(), 30u);
  for (const auto& c : table["cases"]) {
    const std::string in = c[0], want = c[1];
    EXPECT_EQ(tv::registrable_domain(in), want) << "input: " << in;
  }
}

TEST(RegistrableDomain, MalformedUtf8IsKeptAsReplacementCharacters) {
  // Outside bytes of any shape: never a crash, never a dropped byte.
  EXPECT_EQ(tv::registrable_domain("x@\xff" "A.Example.COM"), "example.com");
  EXPECT_EQ(tv::registrable_domain("\xC3" "B.com"), "\xEF\xBF\xBD" "b.com");
  EXPECT_EQ(tv::registrable_domain(std::string("a\0b.com", 7)), std::string("a\0b.com", 7));
}

TEST(DomainLists, SuffixesAreTheFixedFortyTwoInOrder) {
  auto s = tv::two_level_suffixes();
  ASSERT_EQ(s.size(), 42u);
  EXPECT_EQ(s.front(), "co.id");
  EXPECT_EQ(s[11], "desa.id");
  EXPECT_EQ(s[12], "co.uk");
  EXPECT_EQ(s.back(), "co.kr");
  // Every listed suffix is recognised by the rule.
  for (auto suffix : s)
    EXPECT_EQ(tv::registrable_domain("www.shop." + std::string(suffix)), "shop." + std::string(suffix));
}

TEST(DomainLists, FreeMailDomainsAreTwentyFourRegistrableDomains) {
  auto list = tv::free_mail_domains();
  ASSERT_EQ(list.size(), 24u);
  std::set<std::string_view> unique(list.begin(), list.end());
  EXPECT_EQ(unique.size(), 24u);
  for (auto d : list) {
    EXPECT_EQ(tv::registrable_domain(d), d) << d;
    EXPECT_TRUE(tv::is_free_mail_domain(d)) << d;
  }
  EXPECT_TRUE(tv::is_free_mail_domain("yahoo.co.id"));
  EXPECT_TRUE(tv::is_free_mail_domain(tv::registrable_domain("Someone@Mail.Yahoo.CO.ID")));
  // Membership is exact: callers compare the lower-case form they chose.
  EXPECT_FALSE(tv::is_free_mail_domain("Gmail.com"));
  EXPECT_FALSE(tv::is_free_mail_domain("gmail.com."));
  EXPECT_FALSE(tv::is_free_mail_domain("mail.gmail.com"));
  EXPECT_FALSE(tv::is_free_mail_domain("example.com"));
}

}  // namespace
