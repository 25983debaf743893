/*
 * Saves decisions through the store and reads the table back to show that a new one overwrites the
 * old only where agent and request id both match.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

TEST(PendingDecisions, ASecondDecisionReplacesTheFirstForThatPairOnly) {
  TempDir dir;
  Store store = open_or_die(dir.db());
  ASSERT_TRUE(store.save_pending_decision("a", "r1", protocol::decision::Allow{.remember = true}));
  ASSERT_TRUE(store.save_pending_decision("b", "r1", protocol::decision::Allow{}));
  // Agent b shares only the request id, so its allow must survive this change.
  ASSERT_TRUE(store.save_pending_decision(
      "a", "r1", protocol::decision::Deny{.message = "not now", .interrupt = true}));
  EXPECT_EQ(
      strings(store, "SELECT agent_id || ' ' || decision_json FROM pending_decisions ORDER BY 1"),
      (std::vector<std::string>{R"(a {"decision":"deny","message":"not now","interrupt":true})",
                                R"(b {"decision":"allow","remember":false})"}));
}

}  // namespace
}  // namespace yw::store
