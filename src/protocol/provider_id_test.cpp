/*
 * Checks the id rule and its JSON form. Accepted text must come back unchanged from text(), and
 * rejected text must surface as the exact error messages callers see, with a position when the
 * input was read as text.
 */
#include "protocol/provider_id.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

TEST(ProviderId, ParseRule) {
  struct Case {
    std::string text;
    std::optional<ProviderId::Which> want;
  };
  const Case cases[] = {
      {"claude", ProviderId::Which::kClaude},
      {"codex", ProviderId::Which::kCodex},
      {"gemini", ProviderId::Which::kAcp},
      {"my-agent_2", ProviderId::Which::kAcp},
      {std::string(40, 'a'), ProviderId::Which::kAcp},
      {std::string(41, 'a'), std::nullopt},
      {"", std::nullopt},
      {"Gemini", std::nullopt},
      {"Claude", std::nullopt},
      {"my agent", std::nullopt},
      {"my.agent", std::nullopt},
      {"\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ProviderId::parse(c.text);
    // Stops the test on a mismatch, so *c.want below is read only when it holds a value.
    ASSERT_EQ(id.has_value(), c.want.has_value());
    if (id) {
      EXPECT_EQ(id->which(), *c.want);
      EXPECT_EQ(id->text(), c.text);
    }
  }
}

TEST(ProviderId, JsonForm) {
  auto read = [](std::string_view params) {
    // The parse result is dereferenced unchecked, so params must be valid JSON.
    auto r = json::from_value<ProviderId>(*json::parse(params));
    return r ? std::string(r->text()) : r.error().message();
  };
  EXPECT_EQ(read(R"("my-agent")"), "my-agent");
  EXPECT_EQ(read("3"), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(read(R"("Gemini")"), "invalid provider id Gemini");
  // Column 6 is the closing quote: the leading space is column 1, the opening quote 2, and a,
  // space, b are 3 to 5.
  EXPECT_EQ(json::from_text<ProviderId>(R"( "a b")").error().message(), "invalid provider id a b at line 1 column 6");
  EXPECT_EQ(json::to_text(*ProviderId::parse("codex")), R"("codex")");
}

}  // namespace
}  // namespace yw::protocol
