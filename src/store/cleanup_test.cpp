/*
 * Checks what the store clears and reports at start-up: agents left open, pending decisions,
 * expired login sessions, waiting pairings, and whether any agent or phone is on record. Each test
 * plants rows with raw SQL and calls the store, and the cleaning tests then read the tables back
 * with SQL. One test drops a table to show how far closing gets before it fails.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;

class CleanupTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  // Each agent starts with a live state that is not empty, so a reset to '{}' can be seen.
  void add_agent(std::string_view id, std::string_view status) {
    sql(store_,
        "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at,"
        " live_json) VALUES ('" +
            std::string(id) + "', 'claude', 't', '/w', 'ask', '" + std::string(status) +
            "', 1, 1, '{\"activity\":\"x\"}')");
  }
};

TEST_F(CleanupTest, ClosesWhatThePreviousRunLeftOpen) {
  struct Case {
    std::string_view status, want_status, want_live;
  };
  const Case cases[] = {
      {"starting", "closed", "{}"},
      {"idle", "closed", "{}"},
      {"running", "closed", "{}"},
      {"needs_input", "closed", "{}"},
      {"error", "error", "{}"},  // keeps its status, loses its live state
      {"closed", "closed", "{}"},
      {"Running", "Running", "{\"activity\":\"x\"}"},  // not a status the service writes
  };
  // The status doubles as the id, which lets the checks below find each row. "running" and
  // "Running" stay two agents because SQLite compares text by case by default.
  for (const Case& c : cases) add_agent(c.status, c.status);
  // One decision belongs to an agent about to be closed and one to an agent closed before; both
  // must go.
  sql(store_,
      "INSERT INTO pending_decisions VALUES ('running', 'r1', '{}'), ('closed', 'r2', '{}')");

  auto closed = store_.close_stale_agents();
  ASSERT_TRUE(closed) << closed.error().full();
  // Counts only the agents moved to closed: starting, idle, running and needs_input. Those in
  // error or already closed lose their live state without being counted.
  EXPECT_EQ(*closed, 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string where = " FROM agents WHERE id = '" + std::string(c.status) + "'";
    EXPECT_EQ(text_of(store_, "SELECT status" + where), c.want_status);
    EXPECT_EQ(text_of(store_, "SELECT live_json" + where), c.want_live);
  }
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM pending_decisions"), 0);

  auto again = store_.close_stale_agents();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST_F(CleanupTest, AFailingStatementEndsTheCloseAndKeepsWhatRanBefore) {
  add_agent("e", "error");
  add_agent("r", "running");
  // Makes the second of the three statements in the locked part fail: the reset before it has run,
  // the closing after it has not.
  sql(store_, "DROP TABLE pending_decisions");
  auto closed = store_.close_stale_agents();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().full(), "cannot close stale agents: no such table: pending_decisions");
  EXPECT_EQ(text_of(store_, "SELECT live_json FROM agents WHERE id = 'e'"), "{}");
  EXPECT_EQ(text_of(store_, "SELECT status FROM agents WHERE id = 'r'"), "running");
}

TEST_F(CleanupTest, TellsAnExistingInstallationByItsAgentsOrPhones) {
  struct Case {
    std::string_view name, rows;
    bool want;
  };
  // Archived agents and revoked phones still count, since the check asks for any row at all.
  const Case cases[] = {
      {"new", "", false},
      {"an archived agent",
       "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at,"
       " updated_at, archived_at) VALUES ('a', 'claude', 't', '/w', 'ask', 'closed', 1, 1, 2)",
       true},
      {"a revoked phone",
       "INSERT INTO devices(id, name, platform, paired_at, revoked_at) VALUES"
       " ('d', 'phone', 'ios', 1, 2)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql(store_, "DELETE FROM agents; DELETE FROM devices");
    if (!c.rows.empty()) sql(store_, c.rows);
    auto found = store_.has_agents_or_devices();
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(*found, c.want);
  }
}

TEST_F(CleanupTest, PurgesSessionsExpiredByNowAndClearsPendingPairings) {
  internal::Access::state(store_).clock = [] { return 5000; };
  // With the clock at 5000, a session that expires exactly then is gone and one at 5001 stays.
  sql(store_,
      "INSERT INTO auth_sessions(token_hash, created_at, last_seen_at, expires_at) VALUES"
      " ('past', 1, 1, 10), ('now', 1, 1, 5000), ('later', 1, 1, 5001)");
  // The second pairing expires long after the clock's time and is cleared all the same: expiry
  // plays no part here.
  sql(store_,
      "INSERT INTO pending_devices(id, device_id, name, platform, at, expires_at) VALUES"
      " ('p1', 'd1', 'phone', 'ios', 1, 2), ('p2', 'd2', 'phone', 'ios', 1, 99999)");
  ASSERT_TRUE(store_.purge_expired_auth_sessions());
  EXPECT_EQ(strings(store_, "SELECT token_hash FROM auth_sessions"),
            std::vector<std::string>{"later"});
  ASSERT_TRUE(store_.clear_pending_devices());
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM pending_devices"), 0);
}

}  // namespace
}  // namespace yw::store
