/*
 * Tests listing and deleting queued messages, and deleting pending decisions. Each test starts
 * from four rows placed by SQL, three for agent a and one for agent b, so a delete that reaches
 * the wrong agent shows up. Failures are provoked in the database itself, by values that do not
 * decode and by a trigger that refuses a delete. One test asks SQLite for its query plans instead
 * of looking at results.
 */
#include "store/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/internal/queue_row.hpp"
#include "store/internal/state.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

class QueueTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  void SetUp() override {
    // Inserted out of created_at order; m2 and m3 share a time.
    sql(store_,
        "INSERT INTO agent_queue(agent_id, id, text, image_count, source, created_at) VALUES"
        " ('a', 'm3', 'third', 0, NULL, 20), ('a', 'm1', 'first', 2, 'phone', 10),"
        " ('b', 'm1', 'other agent', 0, NULL, 5), ('a', 'm2', 'second', 0, NULL, 20)");
  }

  // Uses a non-fatal check because it returns a value, so a failed listing is reported and then
  // looks like an empty queue.
  std::vector<std::string> ids(std::string_view agent) {
    std::vector<std::string> out;
    auto listed = store_.queued_messages(agent);
    EXPECT_TRUE(listed) << listed.error().full();
    if (listed)
      for (const QueuedMessage& m : *listed) out.push_back(m.id);
    return out;
  }
};

TEST_F(QueueTest, ListsAnAgentsMessagesByTimeThenArrival) {
  auto listed = store_.queued_messages("a");
  ASSERT_TRUE(listed) << listed.error().full();
  // m3 comes before m2 because it was inserted first. Ordering ties by id would swap them.
  EXPECT_EQ(*listed, (std::vector<QueuedMessage>{
                         {.id = "m1", .text = "first", .image_count = 2, .created_at = 10},
                         {.id = "m3", .text = "third", .image_count = 0, .created_at = 20},
                         {.id = "m2", .text = "second", .image_count = 0, .created_at = 20},
                     }));
  EXPECT_EQ(ids("b"), std::vector<std::string>{"m1"});
  EXPECT_EQ(ids("c"), std::vector<std::string>{});
}

// A sort copies each whole row, text and all, and a queued message may be megabytes long.
TEST_F(QueueTest, EveryReaderWalksTheQueueInItsOrderWithoutSorting) {
  for (std::string_view query :
       {internal::kQueueOfAgent, internal::kQueueOfAgentWithImages, internal::kQueueScan}) {
    SCOPED_TRACE(query);
    // The callback runs on the store's own connection, so the plans are made against the real
    // schema and its indexes.
    std::vector<std::string> plan = internal::locked(store_, [&](internal::Connection& c) {
      std::vector<std::string> details;
      auto statement = c.statement("EXPLAIN QUERY PLAN " + std::string(query));
      EXPECT_TRUE(statement);
      // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step. An error in
      // stepping ends the loop like the last row does.
      while (statement && (*statement)->step().value_or(false))
        details.push_back((*statement)->text(3).value_or("unreadable"));
      return details;
    });
    // Without this an empty plan would pass, as the loop below would have nothing to check.
    ASSERT_FALSE(plan.empty());
    // SQLite names a temporary B-tree in the plan when it has to sort rows itself instead of
    // reading them in index order.
    for (const std::string& step : plan) EXPECT_THAT(step, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
  }
}

TEST_F(QueueTest, AnUnreadableRowFailsTheWholeListing) {
  // One below the range, one above it (4294967296 is 2 to the power 32) and one that is not a
  // number.
  for (std::string_view count : {"-1", "4294967296", "'two'"}) {
    SCOPED_TRACE(count);
    sql(store_, "UPDATE agent_queue SET image_count = " + std::string(count) + " WHERE id = 'm3'");
    EXPECT_FALSE(store_.queued_messages("a"));
  }
}

TEST_F(QueueTest, DeletingOneTellsWhetherItWasStillQueued) {
  EXPECT_EQ(store_.delete_queued_message("a", "m1").value(), true);
  EXPECT_EQ(store_.delete_queued_message("a", "m1").value(), false);
  // m2 exists, but for agent a, so agent c deletes nothing.
  EXPECT_EQ(store_.delete_queued_message("c", "m2").value(), false);
  EXPECT_EQ(ids("a"), (std::vector<std::string>{"m3", "m2"}));
  EXPECT_EQ(ids("b"), std::vector<std::string>{"m1"});
}

TEST_F(QueueTest, RemovingSeveralIsAllOrNothing) {
  // The id in the middle is not queued and must not stop m2 after it from being removed.
  const std::vector<std::string> some = {"m1", "gone", "m2"};
  ASSERT_TRUE(store_.remove_queued_messages("a", some));
  EXPECT_EQ(ids("a"), std::vector<std::string>{"m3"});
  EXPECT_EQ(ids("b"), std::vector<std::string>{"m1"});
  ASSERT_TRUE(store_.remove_queued_messages("a", {}));

  // The trigger aborts only the delete of this row. m3 is deleted before it in the same call, so
  // finding m3 again afterwards proves the rollback.
  sql(store_,
      "INSERT INTO agent_queue(agent_id, id, text, created_at) VALUES ('a', 'stuck', 'x', 30);"
      "CREATE TRIGGER refuse BEFORE DELETE ON agent_queue WHEN old.id = 'stuck'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::string> both = {"m3", "stuck"};
  auto removed = store_.remove_queued_messages("a", both);
  ASSERT_FALSE(removed);
  // The full text joins the operation, the agent and SQLite's own reason.
  EXPECT_EQ(removed.error().full(), "cannot remove queued messages of agent a: refused");
  EXPECT_EQ(ids("a"), (std::vector<std::string>{"m3", "stuck"}));
}

TEST_F(QueueTest, DeletingAPendingDecisionRemovesOnlyThatPair) {
  sql(store_,
      "INSERT INTO pending_decisions VALUES ('a', 'r1', '{}'), ('a', 'r2', '{}'),"
      " ('b', 'r1', '{}')");
  ASSERT_TRUE(store_.delete_pending_decision("a", "r1"));
  // Deleting a decision that does not exist is a success.
  ASSERT_TRUE(store_.delete_pending_decision("a", "never"));
  EXPECT_EQ(strings(store_,
                    "SELECT agent_id || '/' || request_id FROM pending_decisions"
                    " ORDER BY 1"),
            (std::vector<std::string>{"a/r2", "b/r1"}));
}

}  // namespace
}  // namespace yw::store
