/*
 * Checks how JSON ids become lookup keys and answer numbers, and how a missing answer is worded.
 */
#include "agent/rpc_id.hpp"

#include <gtest/gtest.h>

namespace yw::agent {
namespace {

using namespace std::chrono_literals;

// A string id loses its outer quotes unless its content would read as another kind of JSON: "abc"
// gives p-abc, but "7" keeps its quotes so that it can't collide with the number 7. Escapes stay
// as written.
TEST(RequestKey, KeepsEachKindOfIdApart) {
  struct Case {
    std::string_view id_json, want;
  };
  const Case cases[] = {
      {"12", "p-12"},
      {R"("abc")", "p-abc"},
      {"-3", "p--3"},
      {R"("7")", R"(p-"7")"},
      {"null", "p-null"},
      {R"("null")", R"(p-"null")"},
      {"true", "p-true"},
      {"[1]", "p-[1]"},
      {R"("[1]")", R"(p-"[1]")"},
      {R"("")", "p-"},
      {R"("say \"hi\"")", R"(p-say \"hi\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id_json);
    auto id = json::parse(c.id_json);
    ASSERT_TRUE(id);
    EXPECT_EQ(request_key("p-", *id), c.want);
  }
}

// 5.0 is refused although its value is whole, and the largest unsigned 64-bit number still fits.
TEST(AnswerId, OnlyNonNegativeWholeNumbers) {
  struct Case {
    std::string_view id_json;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {{"5", 5}, {R"("5")", std::nullopt}, {"-1", std::nullopt}, {"5.0", std::nullopt},
                        {"null", std::nullopt}, {"18446744073709551615", 18446744073709551615ULL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id_json);
    auto id = json::parse(c.id_json);
    ASSERT_TRUE(id);
    EXPECT_EQ(answer_id(&*id), c.want);
  }
  EXPECT_EQ(answer_id(nullptr), std::nullopt);
}

TEST(NoAnswerText, NamesTheMethodAndTheLimitInSeconds) {
  // Fractions of a second lose their trailing zeros, so 300ms reads 0.3s.
  EXPECT_EQ(no_answer_text("initialize", 120s), "initialize: no answer within 120s");
  EXPECT_EQ(no_answer_text("model/list", 300ms), "model/list: no answer within 0.3s");
  EXPECT_EQ(no_answer_text("x", 1250ms), "x: no answer within 1.25s");
}

}  // namespace
}  // namespace yw::agent
