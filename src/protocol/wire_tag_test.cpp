/*
 * Checks that a tag travels as a bare JSON string in both directions, and that anything else fails
 * with an exact message.
 */
#include "protocol/wire_tag.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

TEST(WireTag, BareTextsOnly) {
  // WireTag has 25 names too, in the same order as the texts; a new tag needs an entry in both
  // lists and a new count here.
  EXPECT_EQ(std::size(json::Describe<WireTag>::texts), 25u);
  EXPECT_EQ(json::from_text<WireTag>(R"("extend_reply")"), WireTag::kExtendReply);
  EXPECT_EQ(json::from_text<WireTag>(R"("bye")"), WireTag::kBye);
  EXPECT_EQ(json::to_text(WireTag::kPromptReply), R"("prompt_reply")");

  struct Case {
    std::string_view text, want;
  };
  // Messages are compared whole, so adding or reordering tags changes the first one. Its column 6
  // is the closing quote of the six characters in "Join".
  const Case cases[] = {
      {R"("Join")",
       "unknown variant `Join`, expected one of `join`, `challenge`, `rejected`, `reveal`, `verified`, `offer`, "
       "`abort`, `accept`, `opened`, `resume`, `resumed`, `entry`, `prompt`, `prompt_reply`, `withdraw`, "
       "`grants`, `rules`, `repo`, `extend`, `extend_reply`, `extended`, `log`, `ping`, `pong`, `bye` "
       "at line 1 column 6"},
      {"3", "invalid type: integer `3`, expected variant identifier at line 1 column 1"},
      {R"({"join":null})", "invalid type: map, expected variant identifier at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::from_text<WireTag>(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace yw::protocol
