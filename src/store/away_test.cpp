/*
 * Runs the store's away-period calls against a database file in a temporary directory: starting,
 * counting, ending, reading back, and the outbox of filed summaries. Rows get there in two ways,
 * through the store's own methods and through raw SQL that plants or damages what those methods
 * would not write. A phone id and a start time together name a period, so several cases change
 * just one of the two. The fixture fixes the clock at 1000, which lets the tests spell out expiry
 * times exactly.
 */
#include "store/away.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "store/store.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;
using protocol::AwayMode;
using protocol::AwayState;
using protocol::AwaySummary;

// A day in milliseconds, 24 * 60 * 60 * 1000. A filed summary expires this long after the period's
// end, so an end at 900 gives 86400900.
constexpr std::int64_t kDay = 86'400'000;

AwayState state(std::int64_t started_at, AwayMode mode = AwayMode::kMeeting) {
  return AwayState{.mode = mode, .started_at = started_at};
}

// The end time stays optional so that a test can leave it out and make the store fall back on its
// clock.
AwaySummary summary(std::optional<std::int64_t> ended_at, std::string sentence = "done") {
  return AwaySummary{
      .session = std::nullopt, .ended_at = ended_at, .sentence = std::move(sentence)};
}

class AwayTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  void SetUp() override {
    internal::Access::state(store_).clock = [] { return 1'000; };
  }

  // The archive stamp goes into the SQL without quotes, so the default becomes a real NULL and "5"
  // a number. Id and status are quoted but not escaped and must not contain a single quote.
  void add_agent(std::string_view id, std::string_view status, std::int64_t updated_at,
                 std::string_view archived_at = "NULL") {
    sql(store_,
        "INSERT INTO agents(id, provider, title, cwd, mode, status, created_at, updated_at,"
        " archived_at) VALUES ('" +
            std::string(id) + "', 'claude', 't', '/w', 'ask', '" + std::string(status) + "', 1, " +
            std::to_string(updated_at) + ", " + std::string(archived_at) + ")");
  }

  // Turns a failed read and a missing row into exceptions, so tests can compare the row directly.
  // Tests that expect either outcome call the store method themselves.
  AwaySessionRow get(std::string_view device_id = "p") {
    auto row = store_.get_away_session(device_id);
    if (!row) throw std::runtime_error(row.error().full());
    if (!*row) throw std::runtime_error("no away row");
    return **row;
  }

  // One word per entry, such as "p@5+86400900 ", with a space after each; an empty outbox gives an
  // empty string.
  std::string outbox() {
    std::string out;
    for (const std::string& row :
         strings(store_,
                 "SELECT device_id || '@' || started_at || '+' || expires_at FROM away_outbox "
                 "ORDER BY 1"))
      out += row + " ";
    return out;
  }
};

TEST_F(AwayTest, StartingRemembersTheAgentsAtWork) {
  // The stamps do not follow the insertion order, so the expected list shows that it is sorted by
  // newest change: 70, 50, 30.
  add_agent("idle", "idle", 60);
  add_agent("running", "running", 50);
  add_agent("closed", "closed", 40);
  add_agent("asking", "needs_input", 70);
  add_agent("starting", "starting", 30);
  add_agent("failed", "error", 20);
  // It has a working status and the newest stamp, so only archived_at can keep it off the list.
  add_agent("archived", "running", 80, "5");
  ASSERT_TRUE(store_.start_away_session("p", state(5)));
  AwaySessionRow row = get();
  EXPECT_EQ(row.state, state(5));
  EXPECT_EQ(row.active, (std::vector<std::string>{"asking", "running", "starting"}));
  EXPECT_EQ(row.ended_at, std::nullopt);
  EXPECT_EQ(row.summary, std::nullopt);
  EXPECT_EQ(text_of(store_, "SELECT state_json FROM away_sessions"),
            R"({"mode":"meeting","started_at":5,"until":null,"safe_steps":false,"source":"app"})");
}

TEST_F(AwayTest, ARestartReplacesTheEndedPeriod) {
  ASSERT_TRUE(store_.start_away_session("p", state(5)));
  // ASSERT_TRUE on a bare result checks that the call succeeded; where the answer itself matters,
  // the test asks for value().
  ASSERT_TRUE(store_.add_away_counts("p", 5, 2, 1));
  ASSERT_TRUE(store_.mark_away_done("p", "t1"));
  ASSERT_TRUE(store_.mark_away_done("q", "t1"));
  ASSERT_TRUE(store_.end_away_session("p", 5, summary(900)).value());
  // Added after the first start, so its presence in the row below proves that the restart took a
  // new list of agents.
  add_agent("running", "running", 50);

  ASSERT_TRUE(store_.start_away_session("p", state(2000, AwayMode::kSleep)));
  EXPECT_EQ(get(), (AwaySessionRow{.state = state(2000, AwayMode::kSleep),
                                   .ended_at = std::nullopt,
                                   .edits = 0,
                                   .tests = 0,
                                   .summary = std::nullopt,
                                   .active = {"running"}}));
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM away_sessions"), 1);
  // The markers of this phone are gone, another phone's stay; the filed summary stays.
  EXPECT_TRUE(store_.mark_away_done("p", "t1").value());
  // False means the marker was already there; for phone p the same call gave true because the
  // restart had removed it.
  EXPECT_FALSE(store_.mark_away_done("q", "t1").value());
  EXPECT_EQ(outbox(), "p@5+" + std::to_string(900 + kDay) + " ");
}

TEST_F(AwayTest, EndingMatchesTheOpenPeriodAndFilesItsSummary) {
  struct Case {
    std::string_view name;
    std::string state_json;
    bool already_ended;
    std::int64_t started_at;
    std::optional<std::int64_t> ended_at;
    bool want;
    std::string want_outbox;
  };
  const std::string meeting = json::to_text(state(5));
  const Case cases[] = {
      {"a meeting", meeting, false, 5, 900, true, "p@5+" + std::to_string(900 + kDay) + " "},
      {"a short break files nothing", json::to_text(state(5, AwayMode::kShortBreak)), false, 5, 900,
       true, ""},
      {"a state without a mode still files", R"({"started_at":5,"safe_steps":false})", false, 5,
       900, true, "p@5+" + std::to_string(900 + kDay) + " "},
      {"no end time: a day from now",
       meeting,
       false,
       5,
       {},
       true,
       "p@5+" + std::to_string(1000 + kDay) + " "},
      {"another period", meeting, false, 6, 900, false, ""},
      {"already ended", meeting, true, 5, 900, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql(store_, "DELETE FROM away_sessions; DELETE FROM away_outbox");
    // Planted with SQL because some cases need a state without a mode or a period that has already
    // ended.
    sql(store_, "INSERT INTO away_sessions(device_id, state_json, ended_at) VALUES ('p', '" +
                    c.state_json + "', " + (c.already_ended ? "800" : "NULL") + ")");
    EXPECT_EQ(store_.end_away_session("p", c.started_at, summary(c.ended_at)).value(), c.want);
    EXPECT_EQ(outbox(), c.want_outbox);
    // SQLite's printf writes NULL as empty text for %s, so an open period reads "|" and one ended
    // earlier without a summary reads "800|".
    const std::string ended =
        text_of(store_, "SELECT printf('%s|%s', ended_at, summary_json) FROM away_sessions");
    if (c.want) {
      // Without an end time the row gets the clock's 1000, while the summary text is stored as
      // given, still without one.
      EXPECT_EQ(ended, std::to_string(c.ended_at.value_or(1000)) + "|" +
                           json::to_text(summary(c.ended_at)));
      // A period ends once.
      EXPECT_FALSE(store_.end_away_session("p", c.started_at, summary(c.ended_at)).value());
    } else {
      EXPECT_EQ(ended, c.already_ended ? "800|" : "|");
    }
  }
}

TEST_F(AwayTest, AnEarlierSummaryInTheOutboxIsKept) {
  // Same phone and start as the period ended below, so filing its summary meets an entry that
  // already exists.
  sql(store_, "INSERT INTO away_outbox VALUES ('p', 5, 'earlier', 42)");
  ASSERT_TRUE(store_.start_away_session("p", state(5)));
  ASSERT_TRUE(store_.end_away_session("p", 5, summary(900)).value());
  // Text and expiry both stay as planted, yet ending still succeeds and the period's own row takes
  // the new summary.
  EXPECT_EQ(text_of(store_, "SELECT summary_json || expires_at FROM away_outbox"), "earlier42");
  EXPECT_EQ(text_of(store_, "SELECT summary_json FROM away_sessions"), json::to_text(summary(900)));
}

TEST_F(AwayTest, CountsGoOnlyIntoTheOpenPeriodTheyWereMeantFor) {
  ASSERT_TRUE(store_.start_away_session("p", state(5)));
  // 255 and then 1 add up to 256, a sum that would not fit in eight bits.
  ASSERT_TRUE(store_.add_away_counts("p", 5, 255, 1));
  ASSERT_TRUE(store_.add_away_counts("p", 5, 1, 2));
  // Neither a wrong start time nor a phone without a period is an error: the call succeeds and the
  // counts are dropped.
  ASSERT_TRUE(store_.add_away_counts("p", 4, 9, 9));
  ASSERT_TRUE(store_.add_away_counts("q", 5, 9, 9));
  EXPECT_EQ(get().edits, 256u);
  EXPECT_EQ(get().tests, 3u);
  ASSERT_TRUE(store_.end_away_session("p", 5, summary(900)).value());
  ASSERT_TRUE(store_.add_away_counts("p", 5, 9, 9));
  EXPECT_EQ(get().edits, 256u);
}

TEST_F(AwayTest, TheOutboxDropsExpiredEntriesAndKeepsTheUndelivered) {
  // With the clock at 1000, the entries expiring at 999 and 1000 go and the one at 1001 stays: an
  // entry is expired once its time is reached. What is left comes back by start time, 20 before
  // 30, not by phone.
  sql(store_,
      "INSERT INTO away_outbox VALUES ('p', 30, 's30', 5000), ('q', 10, 's10', 1000),"
      " ('q', 20, 's20', 1001), ('r', 5, 's5', 999)");
  auto taken = store_.take_away_outbox();
  ASSERT_TRUE(taken) << taken.error().full();
  EXPECT_EQ(*taken, (std::vector<AwayOutboxEntry>{
                        {.device_id = "q", .started_at = 20, .summary_json = "s20"},
                        {.device_id = "p", .started_at = 30, .summary_json = "s30"},
                    }));
  ASSERT_TRUE(store_.delete_away_outbox_entry("q", 20));
  // Deleting an entry that is already gone succeeds.
  ASSERT_TRUE(store_.delete_away_outbox_entry("q", 20));
  // Taking does not remove: the entry of p was handed out above and is still there until it is
  // deleted or expires.
  EXPECT_EQ(store_.take_away_outbox().value().size(), 1u);
  internal::Access::state(store_).clock = [] { return 5000; };
  EXPECT_EQ(store_.take_away_outbox().value(), std::vector<AwayOutboxEntry>{});
}

TEST_F(AwayTest, ReadingFailsOnTextThatDoesNotRead) {
  // A phone without a row is a successful read with no value, unlike the unreadable rows below.
  EXPECT_EQ(store_.get_away_session("p").value(), std::nullopt);
  struct Case {
    std::string_view name, set;
    bool reads;
  };
  // Each case is the SET clause of an UPDATE. The first changes nothing and shows that an
  // undamaged row reads; 4294967296 is 2^32, one more than the 32-bit counters can hold.
  const Case cases[] = {
      {"as written", "edits = edits", true},
      {"empty active list", "active_json = '[]'", true},
      {"state with trailing text", "state_json = state_json || ' x'", false},
      {"state not JSON", "state_json = 'away'", false},
      {"active not strings", "active_json = '[1]'", false},
      {"summary not JSON", "summary_json = '{'", false},
      {"counter beyond 32 bits", "edits = 4294967296", false},
      {"counter below zero", "tests = -1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting again rewrites the row, so the damage of one case does not reach the next.
    ASSERT_TRUE(store_.start_away_session("p", state(5)));
    sql(store_, "UPDATE away_sessions SET " + std::string(c.set));
    EXPECT_EQ(store_.get_away_session("p").has_value(), c.reads);
  }
}

TEST_F(AwayTest, AStartWhoseAgentListFailsWritesNothing) {
  add_agent("a", "running", 50);
  // Text where a number belongs makes the agent list unreadable, so the start has to fail.
  sql(store_, "UPDATE agents SET created_at = 'yesterday'");
  ASSERT_FALSE(store_.start_away_session("p", state(5)));
  EXPECT_EQ(store_.get_away_session("p").value(), std::nullopt);

  sql(store_, "DELETE FROM agents");
  // The trigger runs once per deleted row, so without a marker to delete it would not fire and the
  // start would succeed.
  sql(store_, "INSERT INTO away_done VALUES ('p', 't')");
  sql(store_,
      "CREATE TRIGGER refuse BEFORE DELETE ON away_done BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  auto refused = store_.start_away_session("p", state(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "cannot start away period of phone p: refused");
  // The period's row must not remain when clearing the markers fails: a start is written whole or
  // not at all.
  EXPECT_EQ(store_.get_away_session("p").value(), std::nullopt);
}

}  // namespace
}  // namespace yw::store
