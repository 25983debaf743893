/*
 * These tests check the trust rules, approvals and dismissals against a real database, with the
 * store's clock replaced so that every stamped time is known. Rows are planted with raw SQL where
 * a test needs exact times or values, then the store's calls are run and their answers or the
 * resulting rows compared. Rules, dismissals and approvals live in separate tables that meet only
 * in the counting test, where a dismissal hides approvals.
 */
#include "store/trust.hpp"

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

class TrustTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  void SetUp() override {
    // Runs before each test body, so times stamped by the store are 500 until a test installs a
    // later clock.
    internal::Access::state(store_).clock = [] { return 500; };
  }

  // Writes rows directly, so the counting test does not depend on add_trust_approval. The INSERT
  // names no columns and relies on the table's order of cwd, command, at.
  void approve(std::string_view cwd, std::string_view command, std::int64_t at, int times = 1) {
    for (int i = 0; i < times; ++i)
      sql(store_, "INSERT INTO trust_approvals VALUES ('" + std::string(cwd) + "', '" +
                      std::string(command) + "', " + std::to_string(at) + ")");
  }
};

TEST_F(TrustTest, ARuleCountsItsUsesAndIsRemovedOnce) {
  sql(store_,
      "INSERT INTO trust_rules(id, cwd, command, source, created_at) VALUES"
      " ('r1', '/w', 'make', 'manual', 10)");
  ASSERT_TRUE(store_.touch_trust_rule("r1"));
  internal::Access::state(store_).clock = [] { return 600; };
  ASSERT_TRUE(store_.touch_trust_rule("r1"));
  // An unknown id succeeds and must leave r1 alone, which the next check confirms: two uses, the
  // last at 600.
  ASSERT_TRUE(store_.touch_trust_rule("nobody"));
  EXPECT_EQ(text_of(store_, "SELECT uses || '@' || last_used_at FROM trust_rules"), "2@600");

  EXPECT_EQ(store_.delete_trust_rule("r1").value(), true);
  EXPECT_EQ(store_.delete_trust_rule("r1").value(), false);
}

TEST_F(TrustTest, ListsRulesNewestFirstWithEveryFolderAsNone) {
  sql(store_,
      "INSERT INTO trust_rules(id, cwd, command, source, created_at, last_used_at, uses) VALUES"
      " ('old', '/w', 'make', 'manual', 10, 20, 2), ('new', '', 'ls', 'remember', 30, NULL, 0)");
  auto rules = store_.list_trust_rules();
  ASSERT_TRUE(rules.has_value()) << rules.error().full();
  ASSERT_EQ(rules->size(), 2u);
  // The empty folder comes back as no cwd and the NULL last use as no value, so both are simply
  // left out of the expected rule.
  EXPECT_EQ((*rules)[0], (protocol::TrustRule{.id = "new", .command = "ls", .source = "remember",
                                              .created_at = 30}));
  EXPECT_EQ((*rules)[1], (protocol::TrustRule{.id = "old", .cwd = "/w", .command = "make",
                                              .source = "manual", .created_at = 10,
                                              .last_used_at = 20, .uses = 2}));
  // Counts out of range are held at its edges, as the share peers' sessions are.
  for (auto [stored, want] : {std::pair<std::string, std::uint32_t>{"4294967296", 4294967295u}, {"-1", 0u}}) {
    SCOPED_TRACE(stored);
    // 4294967296 is one more than an unsigned 32-bit count can hold and would wrap to 0 if merely
    // cut down. The rule is still at index 1, as the order depends on created_at.
    sql(store_, "UPDATE trust_rules SET uses = " + stored + " WHERE id = 'old'");
    auto clamped = store_.list_trust_rules();
    ASSERT_TRUE(clamped.has_value()) << clamped.error().full();
    EXPECT_EQ((*clamped)[1].uses, want);
  }
}

TEST_F(TrustTest, DismissingAgainOnlyMovesTheTime) {
  ASSERT_TRUE(store_.dismiss_trust("/w", "make"));
  internal::Access::state(store_).clock = [] { return 900; };
  ASSERT_TRUE(store_.dismiss_trust("/w", "make"));
  // One row at 900 shows that the second dismissal replaced the first and did not add to it.
  EXPECT_EQ(text_of(store_, "SELECT count(*) || '@' || max(at) FROM trust_dismissed"), "1@900");
}

TEST_F(TrustTest, CountsRecentApprovalsPerFolderAndCommand) {
  approve("/w", "make test", 100, 3);     // exactly at the bound: counts
  approve("/w", "make test", 99, 5);      // before the bound
  approve("/w", "make  test", 150, 3);    // other spacing: its own pair
  approve("/x", "make test", 120, 2);     // other folder, too few
  approve("", "ls", 110, 4);              // every folder
  approve("/w", "rm -rf build", 200, 5);  // dismissed
  ASSERT_TRUE(store_.dismiss_trust("/w", "rm -rf build"));
  // Approved again after the dismissal, and still left out: a dismissal does not wear off with new
  // approvals.
  approve("/w", "rm -rf build", 300, 5);
  approve("/w", "npm test", 101, 3);  // ties with "make test", approved later

  auto counts = store_.count_trust_approvals(100, 3);
  ASSERT_TRUE(counts) << counts.error().full();
  // "ls" leads with 4. The other three tie at 3 and follow by latest approval: 150, 101, 100. The
  // five approvals at 99 add nothing to "make test".
  EXPECT_EQ(*counts, (std::vector<TrustApprovalCount>{
                         {.cwd = "", .command = "ls", .n = 4},
                         {.cwd = "/w", .command = "make  test", .n = 3},
                         {.cwd = "/w", .command = "npm test", .n = 3},
                         {.cwd = "/w", .command = "make test", .n = 3},
                     }));
  // Each call moves one bound. Minimum 4 leaves only "ls"; since 101 drops "make test", whose
  // counted approvals are all at 100; minimum 2 lets in the pair from /x as a fifth.
  EXPECT_EQ(store_.count_trust_approvals(100, 4).value().size(), 1u);
  EXPECT_EQ(store_.count_trust_approvals(101, 3).value().size(), 3u);
  EXPECT_EQ(store_.count_trust_approvals(100, 2).value().size(), 5u);
}

TEST_F(TrustTest, RulesInsertOncePerFolderAndCommandAndApprovalsArePruned) {
  protocol::TrustRule rule{.id = "r1", .command = "make", .source = "manual", .created_at = 10};
  EXPECT_EQ(store_.insert_trust_rule(rule).value(), true);
  // A new id does not make a new rule, because the folder and command decide. As r2 was not stored
  // here, the id is still free for the /w rule below.
  rule.id = "r2";
  EXPECT_EQ(store_.insert_trust_rule(rule).value(), false);  // the same pair: kept as it was
  rule.cwd = "/w";
  EXPECT_EQ(store_.insert_trust_rule(rule).value(), true);
  EXPECT_EQ(text_of(store_, "SELECT group_concat(id || ':' || cwd, ',') FROM trust_rules"), "r1:,r2:/w");

  ASSERT_TRUE(store_.add_trust_approval("/w", "make", 99));
  ASSERT_TRUE(store_.add_trust_approval("/w", "make", 100));
  EXPECT_EQ(store_.has_trust_approval("/w", "make").value(), true);
  EXPECT_EQ(store_.has_trust_approval("/x", "make").value(), false);
  ASSERT_TRUE(store_.prune_trust_approvals(100));  // before the bound only
  // The approval at 99 is gone and the one exactly at the bound of 100 remains.
  EXPECT_EQ(text_of(store_, "SELECT min(at) || 'x' || count(*) FROM trust_approvals"), "100x1");
  EXPECT_EQ(store_.now(), 500);
}

}  // namespace
}  // namespace yw::store
