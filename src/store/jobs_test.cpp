/*
 * Runs the job and job-run calls of the store against a real SQLite file that the fixture opens
 * anew for each test. Rows are planted either by raw SQL helpers, which can put in words and
 * numbers of the test's choosing, or by the store's own upserts when the write path is what is
 * being checked. Results come back through the listing and lookup calls, with direct SQL where a
 * column has to be seen as stored. Some tests add a trigger or rebuild a table to force an error,
 * which stays within that test's own database.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "json/record.hpp"
#include "protocol/job.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;
using protocol::Job;
using protocol::JobRun;
using protocol::JobSpec;
using protocol::RunStatus;
using protocol::RunTrigger;

// Specs built here differ only in name, so comparing a whole spec after a round trip through its
// JSON text also checks the schedule and the action.
JobSpec spec(std::string name) {
  return JobSpec{.name = std::move(name),
                 .enabled = true,
                 .schedule = protocol::CronSchedule{.expr = "0 9 * * *", .timezone = "UTC"},
                 .action = protocol::ShellAction{.command = "make test", .cwd = std::nullopt}};
}

class JobsTest : public ::testing::Test {
 protected:
  // Must stay above store_: the initializer of store_ calls dir_.db(), and members are destroyed
  // in reverse order, so the store goes before its directory.
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  // Pastes its arguments into the SQL text unescaped, so neither id nor spec_json may contain a
  // single quote. The insert names no columns and so depends on their order in the table.
  // updated_at is created_at + 1, which is why a job added at 10 is expected back with 11, and
  // next_run_at starts as NULL.
  void add_job(std::string_view id, std::int64_t created_at, std::string_view spec_json) {
    sql(store_, "INSERT INTO jobs VALUES ('" + std::string(id) + "', '" + std::string(spec_json) +
                    "', " + std::to_string(created_at) + ", " + std::to_string(created_at + 1) +
                    ", NULL)");
  }
  void add_job(std::string_view id, std::int64_t created_at) {
    add_job(id, created_at, json::to_text(spec(std::string(id))));
  }

  // exit_code is text that goes into the statement without quotes, so a test can pass a number
  // such as "-2147483648" as it stands. The status comes before the trigger in the parameters.
  // finished_at stays NULL even for a run whose status says it has ended.
  void add_run(std::string_view id, std::string_view job_id, std::int64_t started_at,
               std::string_view status = "succeeded", std::string_view trigger = "schedule",
               std::string_view exit_code = "0") {
    sql(store_, "INSERT INTO job_runs(id, job_id, trigger, status, started_at, finished_at, agent_id, exit_code, "
                "output, error) VALUES ('" + std::string(id) + "', '" + std::string(job_id) +
                    "', '" + std::string(trigger) + "', '" + std::string(status) + "', " +
                    std::to_string(started_at) + ", NULL, NULL, " + std::string(exit_code) +
                    ", 'out', NULL)");
  }

  // A failed read is recorded as a test failure before the empty list is returned, so a test that
  // expects no runs cannot pass because of an error. EXPECT is used since a fatal ASSERT needs a
  // function that returns void.
  std::vector<std::string> run_ids(std::optional<std::string_view> job_id, std::uint32_t limit) {
    std::vector<std::string> out;
    auto runs = store_.list_job_runs(job_id, limit);
    EXPECT_TRUE(runs) << runs.error().full();
    if (runs)
      for (const JobRun& run : *runs) out.push_back(run.id);
    return out;
  }
};

// Both orders are set against insertion order: j2 is inserted first but created later, and r2 is
// inserted last but started at 8, before r3 at 15. Only sorting by created_at and started_at gives
// j1 first with r3 as its last run.
TEST_F(JobsTest, ListsRoutinesOldestFirstWithTheirNewestRun) {
  add_job("j2", 20);
  add_job("j1", 10);
  add_run("r1", "j1", 5);
  add_run("r3", "j1", 15, "failed", "manual", "2");
  add_run("r2", "j1", 8);

  auto jobs = store_.list_jobs();
  ASSERT_TRUE(jobs) << jobs.error().full();
  ASSERT_EQ(jobs->size(), 2u);
  // Fields not named here keep their defaults, so the comparison also checks that the NULL
  // finished_at, agent_id and error columns read back as those defaults.
  EXPECT_EQ((*jobs)[0], (Job{.id = "j1",
                             .spec = spec("j1"),
                             .created_at = 10,
                             .updated_at = 11,
                             .next_run_at = std::nullopt,
                             .last_run = JobRun{.id = "r3",
                                                .job_id = "j1",
                                                .trigger = RunTrigger::kManual,
                                                .status = RunStatus::kFailed,
                                                .started_at = 15,
                                                .exit_code = 2,
                                                .output = "out"}}));
  EXPECT_EQ((*jobs)[1].id, "j2");
  EXPECT_EQ((*jobs)[1].last_run, std::nullopt);

  EXPECT_EQ(store_.get_job("j2").value()->created_at, 20);
  // Ids match by exact case. An id that is not there is a successful result holding nullopt, not
  // an error.
  EXPECT_EQ(store_.get_job("J2").value(), std::nullopt);
}

TEST_F(JobsTest, ARoutineWhoseDefinitionDoesNotReadIsSkippedWithAWarning) {
  add_job("good", 10);
  add_job("bad", 5, "{not json");
  // A complete spec followed by stray text: reading a valid prefix is not enough, the whole column
  // has to parse.
  add_job("trailing", 7, json::to_text(spec("t")) + " x");
  ::testing::internal::CaptureStderr();
  auto jobs = store_.list_jobs();
  auto bad = store_.get_job("bad");
  // The capture ends before the first ASSERT, because a fatal failure returns from the test and
  // would leave stderr redirected.
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(jobs) << jobs.error().full();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().id, "good");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, std::nullopt);
  EXPECT_NE(logged.find("job bad has an unreadable spec; skipped"), std::string::npos) << logged;
  EXPECT_NE(logged.find("job trailing has an unreadable spec; skipped"), std::string::npos);
}

// Words are matched exactly, so a capital letter, a second l in "cancelled" or a trailing space
// makes a word unknown. Such a run is still listed, with manual or failed standing in for the
// word, rather than failing the read.
TEST_F(JobsTest, RunWordsItDoesNotKnowReadAsManualAndFailed) {
  struct Case {
    std::string_view trigger, status;
    RunTrigger want_trigger;
    RunStatus want_status;
  };
  const Case cases[] = {
      {"manual", "running", RunTrigger::kManual, RunStatus::kRunning},
      {"schedule", "succeeded", RunTrigger::kSchedule, RunStatus::kSucceeded},
      {"catch_up", "canceled", RunTrigger::kCatchUp, RunStatus::kCanceled},
      {"schedule", "skipped", RunTrigger::kSchedule, RunStatus::kSkipped},
      {"Schedule", "cancelled", RunTrigger::kManual, RunStatus::kFailed},
      {"catchup", "Running", RunTrigger::kManual, RunStatus::kFailed},
      {"", "succeeded ", RunTrigger::kManual, RunStatus::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + "/" + std::string(c.status));
    // Each case reuses the run id "r", so the previous row has to go first. No job "j" exists
    // here, and its runs can be listed all the same.
    sql(store_, "DELETE FROM job_runs");
    add_run("r", "j", 1, c.status, c.trigger);
    auto runs = store_.list_job_runs("j", 1).value();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].trigger, c.want_trigger);
    EXPECT_EQ(runs[0].status, c.want_status);
  }
}

// Unlike an unreadable spec, which is skipped, one unreadable run makes the whole read fail. The
// two limits of a 32-bit exit code are shown to work first, so that the values just past them fail
// for their size alone.
TEST_F(JobsTest, AnUnreadableRunFailsTheHistoryAndTheListing) {
  add_job("j", 1);
  add_run("low", "j", 1, "failed", "manual", "-2147483648");
  add_run("high", "j", 2, "failed", "manual", "2147483647");
  EXPECT_EQ(store_.list_job_runs("j", 5).value().front().exit_code, INT32_MAX);
  EXPECT_EQ(store_.list_job_runs("j", 5).value().back().exit_code, INT32_MIN);

  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits, and -2147483649 is one
  // below INT32_MIN. The other two put NULL or an integer where text is expected.
  const std::string_view breaks[] = {
      "UPDATE job_runs SET exit_code = 4294967296 WHERE id = 'high'",
      "UPDATE job_runs SET exit_code = -2147483649 WHERE id = 'high'",
      "UPDATE job_runs SET status = NULL WHERE id = 'high'",
      "UPDATE job_runs SET output = 5 WHERE id = 'high'",
  };
  // Rebuilds job_runs with bare columns: no constraint refuses the NULL status, and with no
  // declared type the 5 stays an integer instead of being turned into text. The rows are copied by
  // position, so the column list must keep the order of the first table.
  sql(store_,
      "CREATE TABLE runs_copy AS SELECT * FROM job_runs; DROP TABLE job_runs;"
      "CREATE TABLE job_runs(id, job_id, trigger, status, started_at, finished_at, agent_id,"
      " exit_code, output, error, session); INSERT INTO job_runs SELECT * FROM runs_copy");
  for (std::string_view broken : breaks) {
    SCOPED_TRACE(broken);
    // A fresh "high" each round leaves one fault at a time, while "low" stays readable throughout.
    // "high" started later, so it is the last run of j, and that is how the fault reaches
    // list_jobs too.
    sql(store_, "DELETE FROM job_runs WHERE id = 'high'");
    add_run("high", "j", 2);
    sql(store_, broken);
    EXPECT_FALSE(store_.list_job_runs("j", 5));
    EXPECT_FALSE(store_.list_jobs());
  }
}

// The limit counts from the newest run: of a's runs at 10, 30 and 40, a limit of 2 gives a3 and
// a2. An empty job id means the runs of all jobs together, and a limit of 0 gives none rather than
// no limit.
TEST_F(JobsTest, HistoryIsNewestFirstForOneRoutineOrAll) {
  add_run("a1", "a", 10);
  add_run("b1", "b", 20);
  add_run("a2", "a", 30);
  add_run("a3", "a", 40);
  EXPECT_EQ(run_ids("a", 2), (std::vector<std::string>{"a3", "a2"}));
  EXPECT_EQ(run_ids(std::nullopt, 3), (std::vector<std::string>{"a3", "a2", "b1"}));
  EXPECT_EQ(run_ids("b", 9), std::vector<std::string>{"b1"});
  EXPECT_EQ(run_ids("c", 9), std::vector<std::string>{});
  EXPECT_EQ(run_ids("a", 0), std::vector<std::string>{});
}

// Only the exact word "running" counts. "Running" does not, which agrees with the listing, where
// that spelling reads as failed.
TEST_F(JobsTest, TellsWhetherARunIsInProgress) {
  EXPECT_FALSE(store_.any_job_running().value());
  add_run("r1", "j", 1, "succeeded");
  add_run("r2", "j", 2, "Running");
  EXPECT_FALSE(store_.any_job_running().value());
  add_run("r3", "j", 3, "running");
  EXPECT_TRUE(store_.any_job_running().value());
}

TEST_F(JobsTest, SavingKeepsCreatedAtAndNextRunCanBeCleared) {
  ASSERT_TRUE(store_.upsert_job("j", spec("first"), 10, 10, 500));
  // The second save passes 99 as created_at, but the row keeps the 10 of the first. The spec,
  // updated_at and next_run_at are replaced.
  ASSERT_TRUE(store_.upsert_job("j", spec("second"), 99, 20, 600));
  auto job = store_.get_job("j").value();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->spec.name, "second");
  EXPECT_EQ(job->created_at, 10);
  EXPECT_EQ(job->updated_at, 20);
  EXPECT_EQ(job->next_run_at, 600);

  ASSERT_TRUE(store_.set_job_next_run("j", std::nullopt));
  EXPECT_EQ(store_.get_job("j").value()->next_run_at, std::nullopt);
  // Looks at the column itself to make sure that clearing stores NULL and not some number that
  // merely reads back as empty.
  EXPECT_EQ(integer(store_, "SELECT next_run_at IS NULL FROM jobs"), 1);
  ASSERT_TRUE(store_.set_job_next_run("j", 700));
  // An id with no job is not an error here, so success does not tell a caller that the job exists.
  ASSERT_TRUE(store_.set_job_next_run("nobody", 700));
  EXPECT_EQ(store_.get_job("j").value()->next_run_at, 700);
}

TEST_F(JobsTest, DeletingARoutineTakesItsRunsInOneTransaction) {
  add_job("j", 1);
  add_job("other", 2);
  add_run("r1", "j", 1);
  add_run("r2", "j", 2);
  add_run("o1", "other", 3);

  // The trigger aborts the delete of the job row itself. That r1 and r2 are still listed
  // afterwards shows that the runs and the job go together or not at all.
  sql(store_,
      "CREATE TRIGGER refuse BEFORE DELETE ON jobs WHEN old.id = 'j'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = store_.delete_job("j");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "cannot delete routine j: refused");
  EXPECT_EQ(run_ids("j", 9), (std::vector<std::string>{"r2", "r1"}));

  sql(store_, "DROP TRIGGER refuse");
  ASSERT_TRUE(store_.delete_job("j"));
  EXPECT_EQ(run_ids(std::nullopt, 9), std::vector<std::string>{"o1"});
  EXPECT_EQ(store_.get_job("j").value(), std::nullopt);
  // Deleting an id that was never there succeeds, so a delete can be repeated.
  ASSERT_TRUE(store_.delete_job("never"));
}

TEST_F(JobsTest, ARunOfARoutineThatIsGoneIsNotWritten) {
  add_job("j", 10);
  JobRun run{.id = "r", .job_id = "j", .status = RunStatus::kRunning, .started_at = 100};
  ASSERT_TRUE(store_.delete_job("j"));
  // The result has two layers: value() would throw on a database error, while the false inside it
  // says that nothing was written because the job is gone. The same holds when the run comes back
  // as finished, so a late write cannot bring back history for a deleted job.
  EXPECT_FALSE(store_.upsert_job_run(run).value());
  run.status = RunStatus::kSucceeded;
  EXPECT_FALSE(store_.upsert_job_run(run).value());
  EXPECT_TRUE(run_ids(std::nullopt, 9).empty());
}

TEST_F(JobsTest, ARunWrittenAgainKeepsItsJobTriggerAndStart) {
  add_job("j", 10);
  JobRun run{.id = "r",
             .job_id = "j",
             .trigger = RunTrigger::kCatchUp,
             .status = RunStatus::kRunning,
             .started_at = 100,
             .agent_id = "agent"};
  ASSERT_TRUE(store_.upsert_job_run(run).value());
  EXPECT_EQ(store_.list_job_runs("j", 1).value(), std::vector<JobRun>{run});

  // Changes every field but the id, to show which ones the second write may replace. "other" has
  // no job row, yet the write is accepted and the run stays with j.
  JobRun finished = run;
  finished.job_id = "other";
  finished.trigger = RunTrigger::kManual;
  finished.started_at = 999;
  finished.status = RunStatus::kCanceled;
  finished.finished_at = 150;
  finished.agent_id = std::nullopt;
  finished.exit_code = -1;
  finished.output = "o";
  finished.error = "e";
  ASSERT_TRUE(store_.upsert_job_run(finished).value());

  // Three fields keep their first values. The rest follow the second write, including agent_id,
  // which goes from "agent" back to empty.
  JobRun want = finished;
  want.job_id = "j";
  want.trigger = RunTrigger::kCatchUp;
  want.started_at = 100;
  EXPECT_EQ(store_.list_job_runs(std::nullopt, 9).value(), std::vector<JobRun>{want});
}

TEST_F(JobsTest, PruningKeepsTheNewestAndEveryRunningRun) {
  add_run("old-running", "j", 1, "running");
  add_run("r2", "j", 2);
  add_run("r3", "j", 3, "failed");
  add_run("r4", "j", 4);
  add_run("running", "j", 5, "running");
  add_run("o1", "other", 1);
  // The newest three are running, r4 and r3, so running runs do count towards the limit; otherwise
  // r2 would be kept as well. old-running falls outside the three but survives because it has not
  // ended, which leaves four.
  ASSERT_TRUE(store_.prune_job_runs("j", 3));
  EXPECT_EQ(run_ids("j", 9), (std::vector<std::string>{"running", "r4", "r3", "old-running"}));
  EXPECT_EQ(run_ids("other", 9), std::vector<std::string>{"o1"});
}

TEST_F(JobsTest, RunsLeftRunningByThePreviousProcessBecomeFailed) {
  // Fixes the store's clock so that the finish time written to the interrupted runs can be checked
  // exactly.
  internal::Access::state(store_).clock = [] { return 777; };
  add_run("a", "j", 1, "running");
  add_run("b", "j", 2, "running");
  add_run("c", "j", 3, "succeeded");
  EXPECT_EQ(store_.fail_interrupted_job_runs().value(), 2u);
  // Newest first, so index 0 is c, which had already ended and must be left alone, and the two
  // interrupted runs follow. The second call further down finds nothing left to change.
  auto runs = store_.list_job_runs("j", 9).value();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].status, RunStatus::kSucceeded);
  EXPECT_EQ(runs[0].finished_at, std::nullopt);
  for (const JobRun& run : {runs[1], runs[2]}) {
    SCOPED_TRACE(run.id);
    EXPECT_EQ(run.status, RunStatus::kFailed);
    EXPECT_EQ(run.finished_at, 777);
    EXPECT_EQ(run.error, "daemon restarted during the run");
  }
  EXPECT_EQ(store_.fail_interrupted_job_runs().value(), 0u);
}

// A running run's session is kept for the start after a crash, and goes when the run ends,
// however it ends.
TEST_F(JobsTest, ARunKeepsItsSessionOnlyWhileItRuns) {
  add_job("j", 1);
  for (const char* id : {"ends", "interrupted", "kept"}) add_run(id, "j", 1, "running");
  add_run("done", "j", 1, "succeeded");
  // The call succeeds for "done" too, although that run has ended, but its session must not appear
  // among those of interrupted runs.
  for (const char* id : {"ends", "interrupted", "kept", "done"})
    ASSERT_TRUE(store_.set_job_run_session(id, std::string("boot 4") + id + " 9"));
  // Sorted so that the comparisons do not depend on the order in which the store returns sessions.
  auto sessions = [&] {
    auto found = store_.interrupted_job_run_sessions().value();
    std::sort(found.begin(), found.end());
    return found;
  };
  EXPECT_EQ(sessions(), (std::vector<std::string>{"boot 4ends 9", "boot 4interrupted 9", "boot 4kept 9"}));

  // Writing a run again while it is still running must not wipe its session, even though the
  // JobRun passed in carries none. Writing "ends" as succeeded does clear it.
  ASSERT_TRUE(store_.upsert_job_run(JobRun{.id = "kept", .job_id = "j", .status = RunStatus::kRunning, .started_at = 1}));
  ASSERT_TRUE(store_.upsert_job_run(JobRun{.id = "ends", .job_id = "j", .status = RunStatus::kSucceeded, .started_at = 1}));
  EXPECT_EQ(sessions(), (std::vector<std::string>{"boot 4interrupted 9", "boot 4kept 9"}));
  ASSERT_TRUE(store_.fail_interrupted_job_runs());
  EXPECT_EQ(sessions(), std::vector<std::string>{});
  // Counts the stored column directly, since an empty session list could also come from leaving
  // out ended runs whose session is still there.
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM job_runs WHERE session IS NOT NULL"), 0);
}

}  // namespace
}  // namespace yw::store
