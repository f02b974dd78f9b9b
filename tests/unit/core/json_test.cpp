// The one JSON parser of outside text: nesting is bounded before it is read.
#include "core/json.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

std::string nested(size_t depth, char open, char close, const std::string& inner) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
  s += inner;
  s += std::string(depth, close);
  return s;
}

TEST(ParseJsonStrict, NestingIsBoundedAtTheLimit) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, '[', ']', "1"), true},
      {"objects at the limit", nested(kMaxJsonDepth, '{', '}', "1"), true},
      {"arrays one deeper", nested(kMaxJsonDepth + 1, '[', ']', "1"), false},
      {"objects one deeper", nested(kMaxJsonDepth + 1, '{', '}', "1"), false},
      {"mixed one deeper", nested(kMaxJsonDepth, '[', ']', "{\"k\":1}"), false},
      {"empty container one deeper", nested(kMaxJsonDepth, '{', '}', "[]"), false},
      // Refused where the limit is passed: the rest is never read, so a text
      // that is also malformed further on gets the depth refusal.
      {"ten million deep, unclosed", std::string(10'000'000, '['), false},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error());
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), "nested deeper than 64 levels") << c.what;
    }
  }
}

}  // namespace
}  // namespace tv
