/*
 * Exercises the SQLite layer against a real database: typed column reads, reuse of cached
 * statements, late binding errors and transactions. Each test gets its own directory and
 * connection from the fixture. Several tests depend on when a borrowed statement goes out of
 * scope, since that is the moment it is reset and may be borrowed again.
 */
#include "store/internal/sqlite.hpp"

#include <gtest/gtest.h>

#include "store/test_support.hpp"

namespace yw::store::internal {
namespace {

using namespace store::testing;

class SqliteTest : public ::testing::Test {
 protected:
  // Declared before the connection, so the path exists when c_ opens and c_ is closed before the
  // directory object is destroyed.
  TempDir dir_;
  Connection c_ = raw(dir_.db());
};

TEST_F(SqliteTest, TypedReadsRefuseOtherStoredTypes) {
  // Columns count from 0: NULL is 0, 7 is 2, 2.5 is 3, and 4294967295 and 4294967296 sit at 5 and
  // 6, on either side of the 32-bit limit.
  auto row = c_.statement("SELECT NULL, 'text', 7, 2.5, -1, 4294967295, 4294967296, 0, -3");
  ASSERT_TRUE(row);
  ASSERT_TRUE((*row)->step().value());
  const Statement& r = **row;
  EXPECT_FALSE(r.text(0));
  EXPECT_EQ(r.optional_text(0).value(), std::nullopt);
  EXPECT_EQ(r.text(1).value(), "text");
  EXPECT_FALSE(r.integer(1));
  EXPECT_FALSE(r.optional_integer(1));
  EXPECT_FALSE(r.integer(0));
  EXPECT_EQ(r.optional_integer(0).value(), std::nullopt);
  EXPECT_FALSE(r.integer(3));  // no silent rounding of a REAL
  EXPECT_EQ(r.real(2).value(), 7.0);
  EXPECT_EQ(r.real(3).value(), 2.5);
  EXPECT_FALSE(r.real(1));
  EXPECT_FALSE(r.unsigned32(4));
  EXPECT_EQ(r.unsigned32(5).value(), 4294967295u);
  EXPECT_FALSE(r.unsigned32(6));
  EXPECT_EQ(r.flag(7).value(), false);
  EXPECT_EQ(r.flag(8).value(), true);
  EXPECT_FALSE(r.text(9));  // past the last column
  // A column without an alias is named after its expression, hence the 7 in brackets.
  EXPECT_EQ(r.text(2).error().message(),
            "invalid column type INTEGER at index 2 (7), expected TEXT");
}

TEST_F(SqliteTest, CachedStatementsForgetEarlierBindings) {
  for (int round = 0; round < 2; ++round) {
    auto s = c_.statement("SELECT ?1, ?2");
    ASSERT_TRUE(s);
    (*s)->bind(1, "one");
    // Only the first round binds ?2. The second round gets the same cached statement and must see
    // NULL there, not the 2 left from before.
    if (round == 0) (*s)->bind(2, std::int64_t{2});
    ASSERT_TRUE((*s)->step().value());
    EXPECT_EQ((*s)->text(0).value(), "one");
    EXPECT_EQ((*s)->is_null(1), round == 1);
  }
}

TEST_F(SqliteTest, ReportsBindingErrorsAtStep) {
  auto s = c_.statement("SELECT ?1");
  ASSERT_TRUE(s);
  // The statement has one parameter, so the second bind fails; the chain carries on and step()
  // returns SQLite's message.
  auto row = (*s)->bind(1, "a").bind(2, "b").step();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), "column index out of range");
}

TEST_F(SqliteTest, AnAbandonedReadDoesNotHoldTheFile) {
  // Three rows, so that a single step leaves the read unfinished when the inner scope ends.
  exec(c_, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)");
  {
    auto s = c_.statement("SELECT x FROM t");
    ASSERT_TRUE((*s)->step().value());
  }
  // VACUUM refuses to run while any statement is still in progress.
  EXPECT_TRUE(c_.exec("VACUUM"));
}

TEST_F(SqliteTest, BorrowingOneStatementTwiceAtOnceIsABug) {
  // Kept alive to the end of the test; released earlier, the second borrow would succeed.
  auto first = c_.statement("SELECT 1");
  ASSERT_TRUE(first);
  EXPECT_THROW((void)c_.statement("SELECT 1"), InvariantError);
}

TEST_F(SqliteTest, TransactionsCommitOnSuccessAndRollBackOtherwise) {
  exec(c_, "CREATE TABLE t (x UNIQUE)");
  auto ok =
      in_transaction(c_, [&]() -> Result<void> { return c_.exec("INSERT INTO t VALUES (1)"); });
  EXPECT_TRUE(ok);
  auto failed = in_transaction(c_, [&]() -> Result<void> {
    // The 2 goes in before the duplicate 1 fails, so the test shows that earlier work of a failed
    // body is undone too.
    if (auto a = c_.exec("INSERT INTO t VALUES (2)"); !a) return a;
    return c_.exec("INSERT INTO t VALUES (1)");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "UNIQUE constraint failed: t.x");
  EXPECT_THROW(in_transaction(c_,
                              [&]() -> Result<void> {
                                EXPECT_TRUE(c_.exec("INSERT INTO t VALUES (3)"));
                                // The exception leaves in_transaction without a commit, and the
                                // Transaction's destructor rolls the 3 back.
                                throw std::runtime_error("boom");
                              }),
               std::runtime_error);
  EXPECT_EQ(strings(c_, "SELECT group_concat(x) FROM t"), std::vector<std::string>{"1"});
  // No transaction was left open.
  EXPECT_TRUE(c_.exec("BEGIN DEFERRED; COMMIT"));
}

}  // namespace
}  // namespace yw::store::internal
