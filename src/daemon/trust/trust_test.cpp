/*
 * Tests the text functions on their own, then the rest against a real store in a temporary folder.
 * The fixture opens a new store for each test, and its helpers go around the code under test: one
 * writes approvals straight to the store, the other counts rows with its own SQL. Rows build up
 * within a test, so a call added in the middle can change the counts expected after it.
 */
#include "daemon/trust/trust.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/test_support.hpp"

namespace yw::daemon::trust {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kDay = 86'400'000;

TEST(TrustCommands, OperatorsNormalFormAndMatching) {
  for (std::string_view command : {"a;b", "a & b", "a|b", "`x`", "$(x)", "a > f", "a < f", "a\nb", "a\rb"})
    EXPECT_TRUE(has_shell_operators(command)) << command;
  EXPECT_FALSE(has_shell_operators("npm test -- --watch $HOME"));
  // The no-break space is white space too, so it merges with the space after it.
  EXPECT_EQ(normalize_command("  git \t status\u00a0 --short \n"), "git status --short");

  struct Case {
    std::string_view rule, command;
    bool covered;
  };
  // A rule matches from the first word and must end at a word border: "npm tests" fails because
  // its word goes on, "git stat" because it is shorter than the rule.
  const Case cases[] = {
      {"npm test", "npm test", true},      {"npm test", "npm  test", true},
      {"npm test", "npm test -- --watch", true},
      {"npm test", "npm tests", false},    {"npm test", "npm test && rm -rf x", false},
      {"git status", "git stat", false},   {"", "anything", false},
      {"npm test", " npm test ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " / " + std::string(c.command));
    EXPECT_EQ(rule_matches(c.rule, c.command), c.covered);
  }
}

class TrustTest : public ::testing::Test {
 protected:
  // Declared before the store, so the folder outlives the open database.
  platform::testing::TempDir dir_;
  store::Store store_ = *store::Store::open(dir_.path() / "yarro-wells.db");

  // Reads through a second, read-only connection. The answer is -1 when the query fails, which no
  // expected count equals.
  std::int64_t count(const std::string& sql) const {
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir_.path() / "yarro-wells.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      n = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return n;
  }
  // Skips record_approval, so nothing is normalized or pruned here and rows of any age can be set
  // up. An `at` of 0 means now.
  void approve(std::string_view cwd, std::string_view command, int times, std::int64_t at = 0) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(store_.add_trust_approval(cwd, command, at ? at : store_.now()));
  }
};

TEST_F(TrustTest, AddingARuleTrimsTheFolderAndAnswersTheSameRuleTwice) {
  // A blank folder means every folder, the same as none, so the call with std::nullopt below meets
  // this rule again.
  auto first = add_rule(store_, "  ", "npm   test", "manual");
  ASSERT_TRUE(first.has_value()) << first.error().full();
  EXPECT_EQ(first->cwd, std::nullopt);
  EXPECT_EQ(first->command, "npm test");
  EXPECT_EQ(first->id.size(), 36u);
  auto again = add_rule(store_, std::nullopt, "npm test", "phone");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->source, "manual");  // the existing rule stays as it was
  // Both calls are audited, though the second stored nothing new; "*" stands for every folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'trust.add' AND detail = '* npm test'"), 2);

  auto folder = add_rule(store_, " /w ", "make", "remember");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->cwd, "/w");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE detail = '/w make'"), 1);

  struct Case {
    std::string_view command, error;
  };
  for (Case c : {Case{"make\nrm -rf x", "commands with ; & | ` $( > < or line breaks cannot be trusted"},
                 Case{" \t ", "command is empty"}}) {
    auto refused = add_rule(store_, "/w", c.command, "manual");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM trust_rules"), 2);
}

TEST_F(TrustTest, TheFoldersRuleWinsThenTheNewest) {
  ASSERT_TRUE(add_rule(store_, std::nullopt, "make", "manual"));
  auto own = add_rule(store_, "/w", "make", "manual");
  ASSERT_TRUE(own);
  // Both rules cover this command once its two spaces are one; the folder's own must win.
  auto found = find_matching_rule(store_, "/w", "make  all");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, own->id);
  auto elsewhere = find_matching_rule(store_, "/other", "make");
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->cwd, std::nullopt);
  EXPECT_EQ(find_matching_rule(store_, "/w", "make; rm -rf /"), std::nullopt);
  EXPECT_EQ(find_matching_rule(store_, "/w", "cmake"), std::nullopt);
}

TEST_F(TrustTest, ApprovalsAreLoggedForEightDays) {
  // Nine days is past the eight that are kept, but the row stays until record_approval below
  // prunes it.
  approve("/w", "make old", 1, store_.now() - 9 * kDay);
  record_approval(store_, "/w", "make  test");
  record_approval(store_, "/w", "make\ntest");  // never logged
  record_approval(store_, "/w", "   ");
  EXPECT_TRUE(was_approved(store_, "/w", "make test"));
  EXPECT_FALSE(was_approved(store_, "/other", "make test"));
  EXPECT_FALSE(was_approved(store_, "/w", "make old"));  // dropped by the newer approval
  // Only "make test" is left: the old row was pruned and the two refused commands never got in.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trust_approvals"), 1);

  // A quoted command is logged, so the count rises to 2, but was_approved refuses it for its
  // quotes.
  record_approval(store_, "/w", "echo \"hi\"");
  EXPECT_FALSE(was_approved(store_, "/w", "echo \"hi\""));
  EXPECT_EQ(count("SELECT COUNT(*) FROM trust_approvals"), 2);
}

TEST_F(TrustTest, SuggestsTheMostApprovedCommandsNotDismissedOrCovered) {
  const std::int64_t now = store_.now();
  approve("/w", "npm test", 3);
  approve("/w", "npm run lint", 2);
  approve("/w", "make", 2, now - 8 * kDay);  // outside the 7 days
  // Four in all, but only two in the window, which is below the minimum of 3.
  approve("/w", "make", 2);
  auto listed = suggestions(store_);
  ASSERT_TRUE(listed.has_value()) << listed.error().full();
  EXPECT_EQ(listed->suggestions, (std::vector<protocol::TrustSuggestion>{{"/w", "npm test", 3}}));

  ASSERT_TRUE(store_.dismiss_trust("/w", normalize_command("npm  test")));
  // Three fresh approvals would be enough on their own; the dismissal still holds.
  approve("/w", "npm test", 3);
  EXPECT_TRUE(suggestions(store_)->suggestions.empty());

  // Eight commands three times each: the five most recently approved, after one covered by a rule.
  for (int i = 0; i < 8; ++i) approve("/p", "cmd" + std::to_string(i), 3, now - 1000 + i);
  ASSERT_TRUE(add_rule(store_, std::nullopt, "cmd7", "manual"));
  auto eight = suggestions(store_);
  ASSERT_TRUE(eight.has_value());
  // cmd7 is the newest but covered by the rule, so cmd6 down to cmd2 fill the five places, and
  // cmd1 and cmd0 are left out.
  ASSERT_EQ(eight->suggestions.size(), 5u);
  EXPECT_EQ(eight->suggestions.front().command, "cmd6");
  EXPECT_EQ(eight->suggestions.back().command, "cmd2");
  EXPECT_EQ(eight->rules.size(), 1u);
}

TEST_F(TrustTest, RequestsAreTrustedInTheAgentsOwnFolderOnly) {
  fs::path agent = dir_.path() / "agent";
  fs::create_directories(agent / "sub");
  using protocol::tool::Shell;
  EXPECT_EQ(request_folder(Shell{.command = "make"}, agent.string()), agent.string());
  EXPECT_EQ(request_folder(Shell{.command = "make", .cwd = (agent / "sub").string()}, agent.string()),
            agent.string());
  // The parent of the agent's folder is outside it, and so is the next path, which starts inside
  // and climbs out with "..".
  EXPECT_EQ(request_folder(Shell{.command = "make", .cwd = dir_.path().string()}, agent.string()), std::nullopt);
  EXPECT_EQ(request_folder(Shell{.command = "make", .cwd = (agent / "../x").string()}, agent.string()),
            std::nullopt);
}

TEST_F(TrustTest, RememberingAnApprovalLogsItAndAddsARule) {
  fs::path agent = dir_.path() / "agent";
  fs::create_directories(agent);
  auto permission = [&](std::optional<std::string> cwd, std::string command) {
    protocol::PermissionItem request{.request_id = "r1",
                                     .detail = protocol::tool::Shell{.command = std::move(command), .cwd = cwd}};
    return protocol::TimelineItem{.id = "perm-r1", .kind = std::move(request)};
  };
  remember_approval(store_, permission(std::nullopt, "cargo  test"), agent.string(), false);
  EXPECT_TRUE(was_approved(store_, agent.string(), "cargo test"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM trust_rules"), 0);

  remember_approval(store_, permission(agent.string(), "cargo test"), agent.string(), true);
  auto rule = find_matching_rule(store_, agent.string(), "cargo test --all");
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->source, "remember");

  // A folder the agent names outside its own, an operator, or no shell: nothing.
  remember_approval(store_, permission("/etc", "ls"), agent.string(), true);
  remember_approval(store_, permission(std::nullopt, "ls | sh"), agent.string(), true);
  remember_approval(store_, protocol::TimelineItem{.id = "n", .kind = protocol::item::Notice{}}, agent.string(),
                    true);
  // The one rule comes from the call with `remember` set. The two approvals are the same command
  // logged twice: each approval is its own row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM trust_rules"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM trust_approvals"), 2);
}

}  // namespace
}  // namespace yw::daemon::trust
