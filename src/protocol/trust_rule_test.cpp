/*
 * Checks the JSON form of the trust records and the lookup of a rule by folder and command. The
 * first test compares exact text and then reads it back; the second calls trust::find_rule on two
 * rules that differ only in folder.
 */
#include "protocol/trust_rule.hpp"

#include <gtest/gtest.h>

#include "protocol/list_search.hpp"

namespace yw::protocol {
namespace {

TEST(TrustRule, WritesKeysInOrderWithNullForEveryFolder) {
  TrustRule everywhere{.id = "r1", .command = "npm test", .source = "manual", .created_at = 5};
  EXPECT_EQ(json::to_text(everywhere),
            R"({"id":"r1","cwd":null,"command":"npm test","source":"manual","created_at":5,)"
            R"("last_used_at":null,"uses":0})");
  TrustList list{.rules = {everywhere},
                 .suggestions = {{.cwd = "/p", .command = "make", .approvals = 3}}};
  auto back = json::from_text<TrustList>(json::to_text(list));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, list);
  // A json value holds its keys sorted, so approvals comes first here although the record lists
  // cwd first.
  EXPECT_EQ(json::to_text(json::to_value(list.suggestions[0])),
            R"({"approvals":3,"command":"make","cwd":"/p"})");
}

TEST(TrustRule, FoundOnlyForItsOwnFolder) {
  std::vector<TrustRule> rules{{.id = "a", .cwd = "/p", .command = "ls"},
                               {.id = "b", .command = "ls"}};
  // No folder asks for the rule without one, so "a" is passed over although it comes first and has
  // the same command.
  EXPECT_EQ(trust::find_rule(rules, std::nullopt, "ls")->id, "b");
  EXPECT_EQ(trust::find_rule(rules, std::string("/p"), "ls")->id, "a");
  // The lookup doesn't fall back: "b" has no folder, yet it isn't returned for /q.
  EXPECT_FALSE(trust::find_rule(rules, std::string("/q"), "ls").has_value());
}

}  // namespace
}  // namespace yw::protocol
