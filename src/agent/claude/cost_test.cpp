/*
 * These tests check how a baseline is chosen at session start, how successive results change it,
 * and which key a result is remembered by. They compare whole baselines, so an unexpected change
 * to the session, the total or the remembered keys fails too.
 */
#include "agent/claude/cost.hpp"

#include <gtest/gtest.h>

namespace yw::agent::claude {
namespace {

using Kind = ObservedResult::Kind;
using protocol::ClaudeCostBaseline;

// Text that does not parse fails the test but still yields a null value, so the remaining checks
// run.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *std::move(v) : json::Value();
}

TEST(ClaudeCostBaseline, ForSessionKeepsOnlyTheSameResumedSession) {
  const ClaudeCostBaseline stored{.session_ref = "s1", .total = 2.5, .results = {"uuid:a"}};
  // A new process counts its total from 0; the results already counted stay.
  EXPECT_EQ(cost_baseline_for_session("s1", true, stored),
            (ClaudeCostBaseline{.session_ref = "s1", .total = 0.0, .results = {"uuid:a"}}));
  // Resuming a session other than the stored one leaves the total unset and drops the old keys.
  EXPECT_EQ(cost_baseline_for_session("s2", true, stored), (ClaudeCostBaseline{.session_ref = "s2"}));
  // The same id without resuming also drops the keys, but the total is known to be 0.
  EXPECT_EQ(cost_baseline_for_session("s1", false, stored), (ClaudeCostBaseline{.session_ref = "s1", .total = 0.0}));
  EXPECT_EQ(cost_baseline_for_session("s3", false, std::nullopt),
            (ClaudeCostBaseline{.session_ref = "s3", .total = 0.0}));
}

TEST(ClaudeCostBaseline, CountsEachResultOnceAndOnlyGrowth) {
  // One baseline runs through all the steps, so their order matters: each expected delta depends
  // on the total left by the step before.
  ClaudeCostBaseline b = cost_baseline_for_session("s", false, std::nullopt);
  struct Step {
    std::string_view name, message;
    ObservedResult want;
    std::optional<double> total_after;
  };
  // After 0.5, a total of 2 counts 2 - 0.5 = 1.5. The duplicate reporting 0.9 must leave the total
  // at 0.5, or that delta would be 1.1.
  const Step steps[] = {
      {"first result counts from zero", R"({"uuid":"1","total_cost_usd":0.5})", {Kind::kCounted, 0.5}, 0.5},
      {"same uuid again", R"({"uuid":"1","total_cost_usd":0.9})", {Kind::kDuplicate, 0}, 0.5},
      {"growth is the delta", R"({"uuid":"2","total_cost_usd":2})", {Kind::kCounted, 1.5}, 2.0},
      {"a lower total is not counted but kept", R"({"uuid":"3","total_cost_usd":1})", {Kind::kNotCounted, 0}, 1.0},
      {"no total makes it unknown", R"({"uuid":"4"})", {Kind::kNotCounted, 0}, std::nullopt},
      {"after an unknown total nothing counts", R"({"uuid":"5","total_cost_usd":3})", {Kind::kNotCounted, 0}, 3.0},
      {"negative totals are invalid", R"({"uuid":"6","total_cost_usd":-1})", {Kind::kNotCounted, 0}, std::nullopt},
      {"a body without uuid is keyed by its text", R"({"total_cost_usd":4})", {Kind::kNotCounted, 0}, 4.0},
      {"the same body is a duplicate", R"({"total_cost_usd":4})", {Kind::kDuplicate, 0}, 4.0},
      {"negative zero is valid", R"({"uuid":"7","total_cost_usd":-0.0})", {Kind::kNotCounted, 0}, 0.0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(observe_result(b, J(s.message)), s.want);
    EXPECT_EQ(b.total, s.total_after);
  }
  // Ten steps with two duplicates leave eight keys; results that were not counted are remembered
  // as well.
  EXPECT_EQ(b.results.size(), 8u);
}

TEST(ClaudeCostBaseline, AnotherSessionIdStartsOver) {
  ClaudeCostBaseline b{.session_ref = "old", .total = 1.0, .results = {"uuid:x"}};
  // The first result of the new session only sets the total.
  EXPECT_EQ(observe_result(b, J(R"({"session_id":"new","uuid":"x","total_cost_usd":5})")),
            (ObservedResult{Kind::kNotCounted, 0}));
  EXPECT_EQ(b, (ClaudeCostBaseline{.session_ref = "new", .total = 5.0, .results = {"uuid:x"}}));
  // Resetting to the session already held changes nothing.
  reset_session(b, "new");
  EXPECT_EQ(b.results.size(), 1u);
}

TEST(ClaudeCostBaseline, BodyKeyIsSipHashOfTheCompactText) {
  EXPECT_EQ(result_key(J(R"({"uuid":"u-1","x":1})")), "uuid:u-1");
  // SipHash-1-3 with zero keys over the compact text {"a":2,"b":1} and one 0xFF byte.
  EXPECT_EQ(result_key(J(R"({ "b" : 1, "a" : 2 })")), "body:4c4df42380b87945");
}

}  // namespace
}  // namespace yw::agent::claude
