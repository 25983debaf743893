/*
 * Drives Periods against a temporary store whose clock is the fixture's now_, so end times, expiry
 * and summaries can be checked to the millisecond. Tests move time by changing now_ by hand. The
 * hooks record what was announced, while the store's session rows and outbox show what a finished
 * period leaves behind. The last two tests build a summary first and write afterwards, so the
 * later summarize calls have to notice the change.
 */
#include "daemon/away/periods.hpp"

#include <gtest/gtest.h>

#include "store/internal/state.hpp"
#include "store/test_records.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::away {
namespace {

using protocol::AwayMode;
using protocol::SetAway;
using store::testing::sql;

constexpr std::int64_t kNow = 1'768'460'340'000;  // 2026-01-15 06:59:00 UTC, 07:59 in Berlin

// Member order matters: periods_ is built from store_ and its hooks write to published_ and
// refreshed_, so it is declared last and destroyed first.
class AwayPeriodsTest : public ::testing::Test {
 protected:
  store::testing::TempDir dir_;
  store::Store store_ = store::testing::open_or_die(dir_.db());
  std::int64_t now_ = kNow;
  std::vector<std::string> published_;
  int refreshed_ = 0;
  Periods periods_{store_, PeriodHooks{.refresh = [this] { ++refreshed_; },
                                       .publish = [this](const std::string& device, const protocol::AwayStatus& s) {
                                         published_.push_back(device + (s.state ? ":open" : ":ended"));
                                       },
                                       .live = {}}};

  void SetUp() override {
    // The end times expected from periods_ are computed from now_, so the store it was given has
    // to read this clock too.
    store::internal::Access::state(store_).clock = [this] { return now_; };
    for (const char* id : {"p1", "p2"})
      sql(store_, std::string("INSERT INTO devices(id, name, platform, paired_at, role) VALUES('") + id +
                      "', 'phone', 'ios', 1, 'full')");
  }

  void zone(const std::string& device, const std::string& name) {
    // The other preferences keep their defaults; the sleep mode is what needs the zone, to find
    // the next local 08:00.
    protocol::NotifyPrefs prefs;
    prefs.timezone = name;
    ASSERT_TRUE(store_.set_notify_prefs(device, prefs));
  }

  // Throws on failure because gtest's ASSERT macros work only in functions returning void, and
  // this one hands back the status.
  protocol::AwayStatus set(const std::string& device, AwayMode mode, std::optional<std::int64_t> until = {},
                           bool safe = false) {
    auto status = periods_.start(device, SetAway{.mode = mode, .until = until, .safe_steps = safe, .source = {}});
    if (!status) throw std::runtime_error(status.error().full());
    return *status;
  }

  // Gives "device@started_at " for each filed period, trailing space included, and an empty string
  // when nothing was filed.
  std::string outbox() {
    std::string out;
    const auto entries = store_.take_away_outbox();
    for (const auto& entry : *entries) out += entry.device_id + "@" + std::to_string(entry.started_at) + " ";
    return out;
  }
};

TEST_F(AwayPeriodsTest, EndTimesByMode) {
  zone("p1", "Europe/Berlin");
  EXPECT_EQ(set("p1", AwayMode::kShortBreak).state->until, std::nullopt);
  EXPECT_EQ(set("p1", AwayMode::kMeeting).state->until, kNow + 3'600'000);
  EXPECT_EQ(set("p1", AwayMode::kSleep).state->until, kNow + 60'000);  // 07:59 -> 08:00 the same day
  now_ = kNow + 60'000;                                                // 08:00:00 exactly
  // An explicit end time wins over the 08:00 rule; this one lies 30 seconds ahead of now_.
  EXPECT_EQ(set("p1", AwayMode::kSleep, kNow + 90'000).state->until, kNow + 90'000);
  // The same sleep again without an end time keeps the period as it is.
  EXPECT_EQ(set("p1", AwayMode::kSleep).state->until, kNow + 90'000);
  // Without this end the next call would count as a repeat and keep the old end time.
  ASSERT_TRUE(periods_.end("p1"));
  // At exactly 08:00 the next 08:00 is tomorrow's, hence a full 86,400,000 ms after now_ and not
  // zero.
  EXPECT_EQ(set("p1", AwayMode::kSleep).state->until, kNow + 60'000 + 86'400'000);

  // No time zone: the store's defaults must not pass for a zone.
  auto sleep = periods_.start("p2", SetAway{.mode = AwayMode::kSleep, .until = {}, .safe_steps = false, .source = {}});
  ASSERT_FALSE(sleep);
  EXPECT_EQ(sleep.error().message(), "invalid phone timezone");
  // An end time equal to the current time is already refused; it has to be strictly later.
  auto past = periods_.start("p2", SetAway{.mode = AwayMode::kMeeting, .until = now_, .safe_steps = false, .source = {}});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "until must be in the future");
  // Both refused starts must leave the phone without a session row.
  EXPECT_FALSE(*store_.get_away_session("p2"));
}

TEST_F(AwayPeriodsTest, RepeatingTheStateKeepsThePeriod) {
  const auto first = set("p1", AwayMode::kMeeting);
  now_ += 5000;
  const auto again = set("p1", AwayMode::kMeeting);
  // The whole state is compared, so the start and end times must still be those of five seconds
  // ago.
  EXPECT_EQ(again.state, first.state);
  // The repeat publishes nothing, since nothing changed for the client.
  EXPECT_EQ(published_, std::vector<std::string>{"p1:open"});
  // A different safe_steps value is a change even in the same mode: the old period is closed and a
  // new one starts at now_.
  const auto safer = set("p1", AwayMode::kMeeting, std::nullopt, true);
  EXPECT_EQ(safer.state->started_at, now_);
  EXPECT_EQ(outbox(), "p1@" + std::to_string(kNow) + " ");  // the replaced meeting was filed
}

TEST_F(AwayPeriodsTest, EndAndExpiry) {
  set("p1", AwayMode::kShortBreak);
  ASSERT_TRUE(periods_.end("p1"));
  EXPECT_EQ(outbox(), "");  // a short break files nothing
  EXPECT_FALSE(periods_.load_state("p1")->state);

  set("p2", AwayMode::kMeeting);
  now_ += 3'600'000 + 7000;  // past the meeting's end, before any expiry pass
  // Reading the mode does not expire anything; the meeting stays in force until expire_due runs.
  EXPECT_EQ(periods_.mode_of("p2"), AwayMode::kMeeting);
  periods_.expire_due();
  EXPECT_FALSE(periods_.load_state("p2")->state);
  auto row = *store_.get_away_session("p2");
  ASSERT_TRUE(row && row->summary);
  EXPECT_EQ(row->summary->ended_at, kNow + 3'600'000);  // its end time, not the pass's
  EXPECT_EQ(outbox(), "p2@" + std::to_string(kNow) + " ");
  // Two starts, one explicit end and one expiry make four; the reads in between add none.
  EXPECT_EQ(refreshed_, 4);
}

TEST_F(AwayPeriodsTest, SafeStepPeriods) {
  EXPECT_EQ(*safe_step_periods(store_), std::nullopt);
  EXPECT_FALSE(*any_open(store_));
  set("p1", AwayMode::kShortBreak, std::nullopt, true);
  set("p2", AwayMode::kMeeting, std::nullopt, false);
  EXPECT_TRUE(*any_open(store_));
  // A single open period without safe steps withholds the whole list, not just its own entry.
  EXPECT_EQ(*safe_step_periods(store_), std::nullopt);  // one phone does not allow them
  set("p2", AwayMode::kMeeting, std::nullopt, true);
  auto both = *safe_step_periods(store_);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
  // now_ equals the end time exactly, which already counts as past it, and p2 alone is enough to
  // withhold p1's entry as well.
  now_ += 3'600'000;  // p2's meeting has reached its end
  EXPECT_EQ(*safe_step_periods(store_), std::nullopt);
}

// The summary kept between calls sees what changed since, as a fresh one does.
TEST_F(AwayPeriodsTest, IncrementalSummaryFollowsChanges) {
  auto agent = store::testing::make_agent("a", kNow);
  ASSERT_TRUE(store_.insert_agent(agent, std::nullopt, std::nullopt, std::nullopt));
  // Old history: a finished task long before the period.
  std::uint64_t seq = 0;
  // Gives every item the next seq and one time for creation and update, and returns it so that a
  // test can change and store it again.
  auto write = [&](std::string id, protocol::ItemKind kind, std::int64_t at) -> protocol::TimelineItem {
    auto item = store::testing::make_item("a", id, ++seq, std::move(kind));
    item.created_at = item.updated_at = at;
    EXPECT_TRUE(store_.upsert_timeline_item(item));
    return item;
  };
  write("old-u", store::testing::user_text("old"), kNow - 9'000'000);
  write("old-t", protocol::TurnSummary{}, kNow - 8'000'000);
  set("p1", AwayMode::kShortBreak);
  // This call builds the summary that the later ones update. The old task ended 8,000,000 ms
  // before the period, too early to be listed.
  EXPECT_EQ(periods_.summarize("p1", now_)->done.size(), 0u);

  now_ += 10'000;
  agent.status = protocol::AgentStatus::kRunning;
  ASSERT_TRUE(store_.update_agent(agent));
  // This message comes 8,010,000 ms after the old turn ended, so it opens a new task, which is why
  // the finished record is named u1 and not old-u.
  write("u1", store::testing::user_text("new work"), now_);
  protocol::PermissionItem request;
  request.request_id = "r1";
  request.title = "t";
  auto asked = write("ask", request, now_ + 1);
  auto waiting = *periods_.summarize("p1", now_ + 2);
  ASSERT_EQ(waiting.waiting.size(), 1u);

  // The request is answered and the turn ends; the idle agent settles a minute later.
  request.resolution = protocol::PermissionResolution{};
  asked.kind = request;
  // The same item is stored again under a new seq, as an answer changes an existing row and adds
  // none.
  asked.seq = ++seq;
  asked.updated_at = now_ + 3;
  ASSERT_TRUE(store_.upsert_timeline_item(asked));
  write("said", store::testing::assistant_text("All green."), now_ + 4);
  write("end", protocol::TurnSummary{}, now_ + 5);
  agent.status = protocol::AgentStatus::kIdle;
  agent.updated_at = now_ + 5;
  ASSERT_TRUE(store_.update_agent(agent));
  // One millisecond after the turn's end the task is in neither list: the request is answered, but
  // the agent has not been quiet long enough.
  auto settling = *periods_.summarize("p1", now_ + 6);
  EXPECT_EQ(settling.waiting.size(), 0u);
  EXPECT_EQ(settling.done.size(), 0u);
  auto settled = *periods_.summarize("p1", now_ + 5 + 60'000);
  ASSERT_EQ(settled.done.size(), 1u);
  EXPECT_EQ(settled.done[0].task_id, "u1");
  EXPECT_EQ(settled.done[0].sentence, "All green.");

  // A second store handle's fresh look agrees.
  Periods fresh(store_, {});
  // The new object has no earlier result to build on, so equality shows that the updated summary
  // matches one read from scratch.
  EXPECT_EQ(*fresh.summarize("p1", now_ + 5 + 60'000), settled);
}

// While nothing is written the last summary's reads stand; a write through another handle
// (another connection) still shows at once.
TEST_F(AwayPeriodsTest, AKeptSummarySeesAWriteOfAnotherHandle) {
  set("p1", AwayMode::kShortBreak);
  // Two calls with no write between them, so the second can rest on the first one's reads.
  EXPECT_TRUE(periods_.summarize("p1", now_ + 1)->done.empty());
  EXPECT_TRUE(periods_.summarize("p1", now_ + 2)->done.empty());
  store::Store other = store::testing::open_or_die(dir_.db());
  // The run's record takes its name from the job, so the job row is written first.
  sql(other, R"(INSERT INTO jobs VALUES ('j1', '{"name":"Report","enabled":true,"schedule":{"type":"manual"},)"
             R"("action":{"type":"shell","command":"true","cwd":null},"timeout_secs":null}', 1, 1, NULL))");
  sql(other, "INSERT INTO job_runs(id, job_id, trigger, status, started_at, finished_at, agent_id, exit_code, output, "
             "error) VALUES ('r1', 'j1', 'manual', 'succeeded', " + std::to_string(now_) + ", " +
                 std::to_string(now_ + 2) + ", NULL, 0, 'Report ready. Two pages.', NULL)");
  // The run finished at now_ + 2, inside the window from the period's start to now_ + 3.
  auto seen = periods_.summarize("p1", now_ + 3);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->done.size(), 1u);
  EXPECT_EQ(seen->done[0].sentence, "Report ready.");
}

}  // namespace
}  // namespace yw::daemon::away
