/*
 * Drives JobScheduler against a store in a temporary folder, with FakeAgents in the agent
 * manager's place and real child processes for shell routines. A test sets the fixture's inputs,
 * saves a routine, starts it by hand or through start() or run_pass(), and then reads the outcome
 * back from the store. The fixture gives io_ no thread of its own, so coroutines on it advance
 * only while a test runs it, and state can be examined between steps. The scheduler is built on
 * first use, so cap_ has to be set before that, while env_ and broad_ are read through callbacks
 * and may change later.
 */
#include "daemon/jobs/scheduler.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <set>
#include <thread>

#include "core/paths.hpp"
#include "core/test_log.hpp"
#include "daemon/jobs/execution.hpp"
#include "daemon/jobs/test_support.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::jobs {
namespace {

using namespace testing;
using protocol::AccessMode;
using protocol::AgentStatus;
using protocol::Job;
using protocol::JobRun;
using protocol::JobSpec;
using protocol::RunStatus;
using protocol::RunTrigger;

// Leaves cwd unset, which makes the command run in the home folder. The default manual schedule
// leaves every start to the test itself.
JobSpec shell_spec(std::string command, protocol::Schedule schedule = protocol::ManualSchedule{}) {
  return JobSpec{.name = "routine",
                 .enabled = true,
                 .schedule = std::move(schedule),
                 .action = protocol::ShellAction{.command = std::move(command), .cwd = std::nullopt}};
}

// Holds one store, hub, io_context and scheduler per test, so no routine or run carries over from
// one test to the next.
class RoutineServiceTest : public ::testing::Test {
 protected:
  // Uses the temporary folder because saving an agent routine demands an existing folder. The mode
  // is the full one, so that any lower cap shows as a change in the agent that gets created.
  JobSpec agent_spec(std::string prompt = "do it") {
    protocol::AgentSpec spec;
    spec.cwd = dir_.path().string();
    spec.mode = AccessMode::kFull;
    return JobSpec{.name = "nightly",
                   .enabled = true,
                   .schedule = protocol::ManualSchedule{},
                   .action = protocol::AgentAction{.spec = spec, .prompt = std::move(prompt)}};
  }

  JobScheduler& scheduler() {
    // Built once and kept. routine_max_mode is copied here, so a later change of cap_ has no
    // effect, whereas system_env and is_too_broad_folder look at env_ and broad_ when they are
    // called.
    if (!scheduler_)
      scheduler_ = JobScheduler::create(
          io_.get_executor(),
          JobSchedulerDeps{.store = store_,
                           .hub = hub_,
                           .routine_max_mode = cap_,
                           .system_env = [this] { return env_; },
                           .agents = agents_,
                           .is_too_broad_folder = [this](const std::string& f) { return broad_.contains(f); }});
    return *scheduler_;
  }

  Job save(JobSpec spec) {
    auto saved = scheduler().save_job(protocol::SaveJob{.id = std::nullopt, .spec = std::move(spec)});
    // EXPECT is used because a fatal assertion cannot appear in a function that returns a value. A
    // refused save is reported here and the test goes on with an empty Job.
    EXPECT_TRUE(saved) << saved.error().full();
    return saved.value_or(Job{});
  }

  // Without an id this lists the runs of all routines. The limit of 1000 lies above the longest
  // history built here (251 runs), so a count taken from the result is not cut short by it.
  std::vector<JobRun> runs(std::optional<std::string_view> job_id = std::nullopt) {
    return store_.list_job_runs(job_id, 1000).value();
  }

  // The run once its task has finished it.
  JobRun finished(const std::string& run_id, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // Waits for the id to leave active_runs() and only then reads the store, so it relies on the
    // final record being written before the run stops counting as active. An id that was never
    // started passes the wait at once and fails below as not stored.
    EXPECT_TRUE(run_until(io_, [&] {
      auto active = scheduler().active_runs();
      return std::find(active.begin(), active.end(), run_id) == active.end();
    }, limit)) << "run " << run_id << " did not finish";
    for (const JobRun& run : runs())
      if (run.id == run_id) return run;
    ADD_FAILURE() << "run " << run_id << " is not stored";
    return JobRun{};
  }

  // Saves a new routine for each call, so a run started here cannot be skipped because an earlier
  // one is still busy.
  JobRun run_shell(std::string command, std::optional<std::string> cwd = std::nullopt,
                   std::optional<std::uint64_t> timeout = std::nullopt) {
    JobSpec spec = shell_spec(std::move(command));
    std::get<protocol::ShellAction>(spec.action).cwd = std::move(cwd);
    spec.timeout_secs = timeout;
    Job job = save(spec);
    auto run = scheduler().start_run(job, RunTrigger::kManual);
    EXPECT_TRUE(run) << run.error().full();
    return finished(run->id);
  }

  // The types of the next `count` events.
  std::vector<std::string> event_types(Hub::Subscription& events, std::size_t count) {
    std::vector<std::string> types;
    // Counts what the subscription has queued since it was made, so callers subscribe before the
    // action they want to observe. Anything other than a HubItem ends the reading early, and the
    // wait below then fails at its limit.
    auto take = [&]() -> Task<void> {
      while (types.size() < count) {
        HubReceived got = co_await events.receive();
        if (const auto* item = std::get_if<HubItem>(&got)) types.emplace_back(item->event->type());
        else co_return;
      }
    };
    boost::asio::co_spawn(io_, take(), boost::asio::detached);
    EXPECT_TRUE(run_until(io_, [&] { return types.size() >= count; }, std::chrono::seconds(5)));
    return types;
  }

  // The order of these members matters, since they are destroyed from last to first. The
  // scheduler's callbacks capture this fixture and FakeAgents is built from io_, store_ and hub_,
  // so those come earlier and outlive them. The folder comes first because the database file lies
  // in it.
  TempDir dir_;
  store::Store store_ = store::Store::open(dir_.path() / "yarro-wells.db").value();
  Hub hub_;
  boost::asio::io_context io_;
  std::shared_ptr<FakeAgents> agents_ = std::make_shared<FakeAgents>(io_, store_, hub_);
  std::optional<AccessMode> cap_;
  platform::Environment env_ = {{"PATH", "/usr/bin:/bin"}};
  std::set<std::string> broad_;
  std::shared_ptr<JobScheduler> scheduler_;
};

TEST_F(RoutineServiceTest, SaveRunsItsChecksInOrderAndWritesNothingOnFailure) {
  const std::string file = (dir_.path() / "a-file").string();
  std::ofstream(file) << "x";
  const std::string broad = (dir_.path() / "broad").string();
  std::filesystem::create_directory(broad);
  broad_.insert(broad);

  // Takes the spec by value and returns the changed copy, so each table row differs from a valid
  // routine only in what it names.
  auto with = [](JobSpec spec, auto change) {
    change(spec);
    return spec;
  };
  auto agent_in = [&](std::string cwd) {
    return with(agent_spec(), [&](JobSpec& s) { std::get<protocol::AgentAction>(s.action).spec.cwd = cwd; });
  };
  // Four fields, one short of the minimum, so the expression is refused by its form whatever the
  // date.
  const protocol::CronSchedule bad_cron{.expr = "0 0 * *", .timezone = "UTC"};
  struct Case {
    std::string_view name;
    JobSpec spec;
    std::optional<std::string> id;
    std::string want;
  };
  // The first two rows carry two faults each, and the wanted message shows which check comes
  // first: name before command, command before cron. The last row is a well-formed expression for
  // 30 February, which never comes, so it passes the parser and fails only when the next run is
  // searched for.
  const Case cases[] = {
      {"blank name before a blank command", with(shell_spec(" "), [](JobSpec& s) { s.name = " \t"; }), {},
       "job name is empty"},
      {"blank command before a bad cron", shell_spec("  ", bad_cron), {}, "command is empty"},
      {"blank prompt", agent_spec(" \n"), {}, "prompt is empty"},
      {"agent folder is a file", agent_in(file), {}, "folder does not exist: " + file},
      {"agent folder missing", agent_in("/no/such/folder"), {}, "folder does not exist: /no/such/folder"},
      {"agent folder too broad", agent_in(broad), {}, "choose a project folder: " + broad + " is too broad for an agent"},
      {"bad cron", shell_spec("true", bad_cron), {},
       "invalid cron expression: Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, "
       "month, day of week, and optional second)."},
      {"unknown zone", shell_spec("true", protocol::CronSchedule{.expr = "0 9 * * *", .timezone = "Nowhere"}), {},
       "unknown timezone: Nowhere"},
      {"unknown id", shell_spec("true"), "0190aaaa-0000-7000-8000-000000000000",
       "no job 0190aaaa-0000-7000-8000-000000000000"},
      {"no next run while enabled", shell_spec("true", protocol::CronSchedule{.expr = "0 0 30 2 *", .timezone = "UTC"}),
       {}, "no next run: CronScheduler time search limit exceeded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = scheduler().save_job(protocol::SaveJob{.id = c.id, .spec = c.spec});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.want);
  }
  // Every row was refused, including the one that failed as late as the search for a next run, so
  // the table of routines must still be empty.
  EXPECT_TRUE(store_.list_jobs().value().empty());
}

TEST_F(RoutineServiceTest, SaveAssignsIdsComputesNextRunsAndKeepsCreation) {
  auto events = hub_.subscribe();
  const JobSpec daily = shell_spec("true", protocol::CronSchedule{.expr = "0 9 * * *", .timezone = "UTC"});
  Job first = save(daily);
  Job second = save(daily);
  EXPECT_NE(first.id, second.id);
  // In the 36-character form, eight digits, a hyphen, four digits and another hyphen fill indexes
  // 0 to 13, which puts the version digit at index 14.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.id[14], '7');  // version 7
  ASSERT_TRUE(first.next_run_at);
  EXPECT_GT(*first.next_run_at, store::now_ms());

  // Saving under an existing id replaces the spec but keeps created_at. A disabled routine gets no
  // next run even though its cron expression still has one.
  JobSpec disabled = daily;
  disabled.enabled = false;
  disabled.name = "renamed";
  auto updated = scheduler().save_job(protocol::SaveJob{.id = first.id, .spec = disabled});
  ASSERT_TRUE(updated) << updated.error().full();
  EXPECT_EQ(updated->created_at, first.created_at);
  EXPECT_GE(updated->updated_at, first.updated_at);
  EXPECT_EQ(updated->next_run_at, std::nullopt);
  EXPECT_EQ(updated->spec.name, "renamed");

  // One second after the epoch is long past. A single time that has gone by is accepted and stored
  // without a next run, unlike an enabled cron schedule that can never match, which is refused.
  Job passed = save(shell_spec("true", protocol::OnceSchedule{.at = 1000}));
  EXPECT_EQ(passed.next_run_at, std::nullopt);
  JobSpec missing_cwd = shell_spec("true");
  std::get<protocol::ShellAction>(missing_cwd.action).cwd = "/no/such/folder";
  save(missing_cwd);  // a shell routine's folder is not checked

  // Five saves were made since the subscription: two new daily routines, the update, the past one
  // and the one with a missing folder. An update announces itself with the same event as a
  // creation.
  EXPECT_EQ(event_types(events, 5), (std::vector<std::string>{"job_upsert", "job_upsert", "job_upsert", "job_upsert",
                                                              "job_upsert"}));
}

TEST_F(RoutineServiceTest, DeleteRemovesTheRoutineWithItsRunsAndUnknownIdsSucceed) {
  Job job = save(shell_spec("true"));
  JobRun run = finished(scheduler().start_run(job, RunTrigger::kManual)->id);
  ASSERT_EQ(runs(job.id).size(), 1u);
  // Subscribed only after the run has ended, so that the events of the save and of the run are not
  // counted and the removal is the first one read.
  auto events = hub_.subscribe();
  ASSERT_TRUE(scheduler().delete_job(job.id));
  EXPECT_EQ(store_.get_job(job.id).value(), std::nullopt);
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(event_types(events, 1), std::vector<std::string>{"job_removed"});
  // Deleting is idempotent: an id that names nothing gives success, so a repeated request does no
  // harm.
  EXPECT_TRUE(scheduler().delete_job("never-was"));
}

TEST_F(RoutineServiceTest, ShellRunsReportOutputExitCodesAndStartFailures) {
  // Turns 200000 zero bytes into as many letters, enough to exceed both the 131072 bytes kept
  // while reading and the stored limit.
  const std::string big = "head -c 200000 /dev/zero | tr '\\0' x";
  struct Case {
    std::string_view name;
    std::string command;
    RunStatus status;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::optional<std::int32_t> exit_code;
  };
  // Error output follows standard output, with a line feed put between them only where one is
  // needed: "abc" and "abc\n" both give "abc\noops". The octal byte 377 is not valid UTF-8 and
  // becomes U+FFFD; the literal is split after it so that the b is not read as part of the hex
  // escape. The cat row would hang if standard input stayed open, and a signal leaves no exit
  // code.
  const Case cases[] = {
      {"error output on its own line", "printf abc; printf oops >&2", RunStatus::kSucceeded, "abc\noops", {}, 0},
      {"no blank line after a line feed", "echo abc; printf oops >&2", RunStatus::kSucceeded, "abc\noops", {}, 0},
      {"only error output", "printf oops >&2", RunStatus::kSucceeded, "oops", {}, 0},
      {"nothing printed", "true", RunStatus::kSucceeded, "", {}, 0},
      {"exit code 1 keeps the output", "echo half; exit 1", RunStatus::kFailed, "half\n", "exited with code 1", 1},
      {"a signal", "kill -KILL $$", RunStatus::kFailed, "", "exited with a signal", {}},
      {"invalid UTF-8", "printf 'a\\377b'", RunStatus::kSucceeded, "a\xEF\xBF\xBD" "b", {}, 0},
      {"standard input is empty", "cat; echo done", RunStatus::kSucceeded, "done\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobRun run = run_shell(c.command);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_TRUE(run.finished_at);
  }

  // 200000 bytes: the last 131072 are kept, cut to the marker and 65536, then to the stored
  // 65536 with the truncation marker.
  JobRun large = run_shell(big);
  ASSERT_TRUE(large.output);
  // The leading marker takes 25 bytes, so the first cut leaves 65536 + 25 = 65561 bytes, still
  // over kOutputLimit. That is why a second cut follows and both markers appear in the stored
  // text, whose size includes them.
  EXPECT_EQ(large.output->size(), 65536u);
  EXPECT_TRUE(large.output->starts_with("\xE2\x80\xA6 [earlier output cut]\nxxx"));
  EXPECT_TRUE(large.output->ends_with("x\n\xE2\x80\xA6 [truncated]"));

  // A command that never started has no output at all, while one that ran and printed nothing has
  // an empty string. The two must stay distinguishable.
  JobRun missing = run_shell("true", "/no/such/folder");
  EXPECT_EQ(missing.status, RunStatus::kFailed);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error, "cannot start /bin/sh: folder does not exist: /no/such/folder");
  EXPECT_EQ(missing.output, std::nullopt);
  EXPECT_EQ(missing.exit_code, std::nullopt);
}

TEST_F(RoutineServiceTest, ShellRunsGetExactlyTheSystemEnvironmentTheirOwnSessionAndHome) {
  ::setenv("YW_JOBS_TEST_LEAK", "1", 1);
  // The variable set above exists only in this process. If the routine's environment were merged
  // with the inherited one instead of replacing it, grep would print a second line.
  env_ = {{"PATH", "/usr/bin:/bin"}, {"ONLY_THIS", "yes"}, {"HOME", dir_.path().string()}};
  JobRun env = run_shell("env | grep -E '^(ONLY_THIS|YW_JOBS_TEST_LEAK)=' | sort");
  EXPECT_EQ(env.output, "ONLY_THIS=yes\n");
  ::unsetenv("YW_JOBS_TEST_LEAK");

  // Field 6 of /proc/<pid>/stat is the session id: the shell leads its own.
  JobRun session = run_shell("read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; [ \"$sid\" = \"$$\" ] && echo own");
  // read splits the line at spaces, which works because the shell's own name, the second field,
  // contains none. Equality with $$ means that the shell leads its session.
  EXPECT_EQ(session.output, "own\n");

  // HOME in env_ points at the temporary folder, yet the command starts in paths::home_dir(). The
  // starting folder is therefore not taken from the environment handed to the routine.
  JobRun home = run_shell("pwd");
  EXPECT_EQ(home.output, paths::home_dir().string() + "\n");
  JobRun in_cwd = run_shell("pwd", dir_.path().string());
  EXPECT_EQ(in_cwd.output, dir_.path().string() + "\n");
}

TEST_F(RoutineServiceTest, PowerShellRunsTheCommandWhenThePathFindsIt) {
  // Holds only where neither /usr/bin nor /bin has a pwsh, since env_ lists just those two folders
  // at this point.
  EXPECT_EQ(shell_program(env_).path, "/bin/sh");
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  // The script echoes its arguments, so the run's output shows exactly which options are placed
  // before the command.
  std::ofstream(bin / "pwsh") << "#!/bin/sh\necho \"pwsh $*\"\n";
  // A newly written file has no execute permission, and without it the script could not be
  // started.
  std::filesystem::permissions(bin / "pwsh", std::filesystem::perms::owner_all);
  // A relative entry is never searched, even when it would find a pwsh.
  env_["PATH"] = "bin:" + bin.string() + ":/usr/bin:/bin";
  ShellProgram found = shell_program(env_);
  EXPECT_EQ(found.path, bin / "pwsh");
  EXPECT_EQ(found.name, "pwsh");
  JobRun run = run_shell("Get-Date");
  EXPECT_EQ(run.output, "pwsh -NoProfile -NonInteractive -Command Get-Date\n");
  JobRun missing = run_shell("Get-Date", "/no/such/folder");
  ASSERT_TRUE(missing.error);
  // The message uses the short name for pwsh, whereas the fallback shell is named by its full
  // path.
  EXPECT_EQ(missing.error, "cannot start pwsh: folder does not exist: /no/such/folder");
}

TEST_F(RoutineServiceTest, ATimeOutKillsTheWholeTreeAndDropsTheOutput) {
  const auto pid_file = dir_.path() / "child.pid";
  // The first sleep goes to the background and its id to the file, and the second keeps the shell
  // alive past the limit of 1 second. Killing the shell alone would leave the background sleep
  // running, which is what the check on its pid detects.
  JobRun run = run_shell("echo started; sleep 300 & echo $! > " + pid_file.string() + "; sleep 300", std::nullopt, 1);
  EXPECT_EQ(run.status, RunStatus::kFailed);
  EXPECT_EQ(run.error, "timed out after 1s");
  // The word "started" was printed before the limit passed, so a missing output shows that it was
  // dropped and not merely absent.
  EXPECT_EQ(run.output, std::nullopt);
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);
  // Killed; it may linger a moment as a zombie of init.
  EXPECT_TRUE(run_until(io_, [&] {
    // The first three fields are the pid, the name and the state. A failed read means the process
    // is gone, and state Z means it is dead but not yet reaped; either one counts as killed.
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  }, std::chrono::seconds(5)));
}

TEST_F(RoutineServiceTest, AHugeTimeOutIsClampedNotAnInstantTimeOut) {
  JobSpec spec = shell_spec("true");
  // The largest 64-bit value is cut to 100 * 366 * 86400 = 3162240000 seconds. A missing limit
  // takes the default instead, so "none" does not mean unlimited.
  spec.timeout_secs = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(run_timeout_secs(spec), kMaxTimeoutSecs);
  spec.timeout_secs = std::nullopt;
  EXPECT_EQ(run_timeout_secs(spec), kDefaultTimeoutSecs);

  // The short sleep gives a timer that had overflowed into the past the chance to fire and kill
  // the command. Without it, the command could finish first and hide the problem.
  JobRun run = run_shell("sleep 0.3; echo done", std::nullopt, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(run.status, RunStatus::kSucceeded);
  EXPECT_EQ(run.output, "done\n");
}

TEST_F(RoutineServiceTest, CancellingWorksOnceAndEndsTheRunAsCanceled) {
  Job job = save(shell_spec("sleep 300"));
  JobRun started = scheduler().start_run(job, RunTrigger::kManual).value();
  EXPECT_EQ(started.status, RunStatus::kRunning);
  // io_ has not run since the start, so the request is accepted before the run's task has had any
  // chance to act on it. The second request is refused although the run has not ended yet: a
  // cancel already asked for is enough.
  ASSERT_TRUE(scheduler().cancel_run(started.id));
  auto again = scheduler().cancel_run(started.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "run is not active");

  JobRun run = finished(started.id);
  EXPECT_EQ(run.status, RunStatus::kCanceled);
  EXPECT_EQ(run.error, "cancelled");
  EXPECT_EQ(run.output, std::nullopt);
  EXPECT_EQ(scheduler().cancel_run(started.id).error().message(), "run is not active");
  EXPECT_EQ(scheduler().cancel_run("unknown").error().message(), "run is not active");
}

TEST_F(RoutineServiceTest, ABusyRoutineGetsSkippedRunsEvenFromStartsThatRace) {
  Job job = save(shell_spec("sleep 300"));
  // All eight slots exist before any thread starts and each thread writes only its own, so the
  // vector needs no lock. The placeholder error shows up if a thread never stored its result.
  std::vector<Result<JobRun>> results(8, fail("not started"));
  {
    // Leaving this block joins the threads, so the results are complete before they are read
    // below.
    std::vector<std::jthread> starters;
    for (auto& result : results)
      starters.emplace_back([&] { result = scheduler().start_run(job, RunTrigger::kManual); });
  }
  int running = 0;
  std::string running_id;
  // Losing the race is not an error. Every start gives a run, and exactly one of them is running,
  // which requires checking for a busy routine and claiming it to be one indivisible step.
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().full();
    if (result->status == RunStatus::kRunning) {
      ++running;
      running_id = result->id;
    } else {
      EXPECT_EQ(result->status, RunStatus::kSkipped);
      EXPECT_EQ(result->error, "the previous run was still in progress");
      EXPECT_TRUE(result->finished_at);
    }
  }
  EXPECT_EQ(running, 1);
  EXPECT_EQ(scheduler().active_runs(), std::vector<std::string>{running_id});
  EXPECT_EQ(runs(job.id).size(), 8u);
  // Ends the 300-second sleep, which the wait in finished() would not outlast.
  ASSERT_TRUE(scheduler().cancel_run(running_id));
  finished(running_id);
}

TEST_F(RoutineServiceTest, TheModeCapRefusesShellRunsAndAdmissionCanBeClosed) {
  // Has to come before the first save, which builds the scheduler with this value.
  cap_ = AccessMode::kAuto;
  Job shell = save(shell_spec("true"));
  JobRun refused = scheduler().start_run(shell, RunTrigger::kManual).value();
  EXPECT_EQ(refused.status, RunStatus::kFailed);
  EXPECT_EQ(refused.error, "shell routines require full access");
  // Compares the whole record, so the refused run that start_run returned is also what the store
  // keeps as the routine's last run.
  EXPECT_EQ(store_.get_job(shell.id).value()->last_run, refused);

  // The cap would still refuse this routine, but the error is the one about draining, so admission
  // is checked first. Closed admission also stores nothing: the count stays at the one run refused
  // earlier.
  agents_->admit = false;
  auto draining = scheduler().start_run(shell, RunTrigger::kManual);
  ASSERT_FALSE(draining);
  EXPECT_EQ(draining.error().message(), "update installation is draining work");
  EXPECT_EQ(runs(shell.id).size(), 1u);
}

TEST_F(RoutineServiceTest, ARunThatEndsAfterItsRoutineWasDeletedLeavesNoOrphan) {
  // Long enough for the run to be still going when its routine is deleted. Deleting does not wait
  // for it, and the end of the run must not write its record back.
  Job job = save(shell_spec("sleep 0.5"));
  JobRun started = scheduler().start_run(job, RunTrigger::kManual).value();
  ASSERT_TRUE(scheduler().delete_job(job.id));
  EXPECT_TRUE(run_until(io_, [&] { return scheduler().active_runs().empty(); }));
  EXPECT_TRUE(runs().empty());
  // Nor can a new run be stored for it.
  auto late = scheduler().start_run(job, RunTrigger::kManual);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "no job " + job.id);
  // A start that fails because the run cannot be stored must also give up its place among the
  // active runs. Otherwise it would stay listed with no task to remove it.
  EXPECT_TRUE(scheduler().active_runs().empty());
}

TEST_F(RoutineServiceTest, ARunThatBreaksFailsAloneAndTheServiceGoesOn) {
  agents_->create_throws = true;
  Job broken = save(agent_spec());
  auto run = scheduler().start_run(broken, RunTrigger::kManual);
  // The start itself succeeds, because the agent is created later, inside the run's task. The
  // exception therefore has to be turned into a failed run there, as no caller is left to receive
  // it.
  ASSERT_TRUE(run) << run.error().full();
  const JobRun ended = finished(run->id);
  EXPECT_EQ(ended.status, RunStatus::kFailed);
  EXPECT_EQ(ended.error, "internal error: broken agent manager");
  EXPECT_TRUE(ended.finished_at);
  // The routine can run again, and so can the others.
  EXPECT_FALSE(scheduler().cancel_run(run->id));
  EXPECT_EQ(run_shell("echo still here").status, RunStatus::kSucceeded);
}

TEST_F(RoutineServiceTest, StartFailsLeftoverRunsCatchesUpMissedOnesAndLoopsOnDueOnes) {
  const std::int64_t now = store::now_ms();
  const protocol::CronSchedule daily{.expr = "0 9 * * *", .timezone = "UTC"};
  // Its two runs are stored without a status and count as running by default, which is what
  // start() looks for. There are two so that failing only the newest would be noticed.
  Job leftover = save(shell_spec("true"));
  for (std::string id : {"0190aaaa-0000-7000-8000-000000000001", "0190aaaa-0000-7000-8000-000000000002"})
    ASSERT_TRUE(store_.upsert_job_run(JobRun{.id = id, .job_id = leftover.id, .started_at = now - 1000}).value());

  JobSpec once = shell_spec("true", daily);
  once.missed = protocol::MissedRunPolicy::kRunOnce;
  Job run_once = save(once);
  Job skip = save(shell_spec("true", daily));
  Job recent = save(shell_spec("true", daily));
  // Replaces the future times computed by the saves. Five minutes is 300000 ms, above
  // kMissedAfterMs (90000), so the first two routines count as missed and their policy decides.
  // The third is 60000 ms late, below that mark, and is left to the loop as simply due.
  ASSERT_TRUE(store_.set_job_next_run(run_once.id, now - 5 * 60000));
  ASSERT_TRUE(store_.set_job_next_run(skip.id, now - 5 * 60000));
  ASSERT_TRUE(store_.set_job_next_run(recent.id, now - 60000));

  scheduler().start();
  // Read before io_ runs again, so start() must have closed the leftover runs itself and not left
  // that to the loop.
  for (const JobRun& run : runs(leftover.id)) {
    EXPECT_EQ(run.status, RunStatus::kFailed);
    EXPECT_EQ(run.error, "daemon restarted during the run");
    EXPECT_TRUE(run.finished_at);
  }
  EXPECT_TRUE(run_until(io_, [&] { return runs(recent.id).size() == 1 && scheduler().active_runs().empty(); }));

  auto caught = runs(run_once.id);
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(caught[0].trigger, RunTrigger::kCatchUp);
  EXPECT_TRUE(runs(skip.id).empty());
  EXPECT_EQ(runs(recent.id)[0].trigger, RunTrigger::kSchedule);
  // All three schedules move past now, including the one whose missed run was dropped. Otherwise
  // the loop would find it due and run it after all.
  for (const Job& job : {run_once, skip, recent}) EXPECT_GT(store_.get_job(job.id).value()->next_run_at, now);
}

TEST_F(RoutineServiceTest, TheLoopWakesOnASaveAndRunsAOnceRoutineOnce) {
  scheduler().start();
  io_.restart();
  // Lets the loop make its first pass and go to sleep with nothing scheduled. It may sleep for up
  // to kLongestWait, 60 seconds, so the run can arrive within the 10 seconds allowed below only if
  // the save wakes it.
  io_.run_for(std::chrono::milliseconds(50));
  Job job = save(shell_spec("true", protocol::OnceSchedule{.at = store::now_ms() + 1200}));
  ASSERT_TRUE(job.next_run_at);
  EXPECT_TRUE(run_until(io_, [&] { return runs(job.id).size() == 1 && scheduler().active_runs().empty(); },
                        std::chrono::seconds(10)));
  EXPECT_EQ(runs(job.id)[0].trigger, RunTrigger::kSchedule);
  EXPECT_GE(runs(job.id)[0].started_at, *job.next_run_at);
  // The time of a single run is cleared once it has been used, so a later pass does not find the
  // routine due again.
  EXPECT_EQ(store_.get_job(job.id).value()->next_run_at, std::nullopt);
}

TEST_F(RoutineServiceTest, APassSkipsBusyRoutinesAndLeavesRefusedOnesDue) {
  Job busy = save(shell_spec("sleep 300", protocol::CronSchedule{.expr = "* * * * *", .timezone = "UTC"}));
  JobRun first = scheduler().start_run(busy, RunTrigger::kManual).value();
  const std::int64_t now = store::now_ms();
  // start() is never called in this test, so no loop competes with the direct calls of run_pass
  // and each pass sees exactly the time set here.
  ASSERT_TRUE(store_.set_job_next_run(busy.id, now - 10));
  auto earliest = scheduler().run_pass(now);
  auto history = runs(busy.id);
  ASSERT_EQ(history.size(), 2u);
  // Both runs can begin within the same millisecond, so the skipped one is looked up by its status
  // and not by its position.
  EXPECT_EQ(history[0].status == RunStatus::kSkipped ? history[0].trigger : history[1].trigger, RunTrigger::kSchedule);
  auto moved = store_.get_job(busy.id).value()->next_run_at;
  ASSERT_TRUE(moved);
  EXPECT_GT(*moved, now);
  // A skipped start still uses up the due time. The pass returns the time it has just computed,
  // which tells the loop how long it may sleep.
  EXPECT_EQ(earliest, moved);

  agents_->admit = false;
  ASSERT_TRUE(store_.set_job_next_run(busy.id, now - 10));
  // With admission closed the routine keeps its old time and no skipped run is recorded, so a
  // later pass can start it. A time already past is not reported as the earliest future one, hence
  // no value.
  EXPECT_EQ(scheduler().run_pass(now), std::nullopt);
  EXPECT_EQ(store_.get_job(busy.id).value()->next_run_at, now - 10);
  EXPECT_EQ(runs(busy.id).size(), 2u);
  agents_->admit = true;
  ASSERT_TRUE(scheduler().cancel_run(first.id));
  finished(first.id);
}

TEST_F(RoutineServiceTest, AnEndedRunTrimsTheHistoryTo200) {
  Job job = save(shell_spec("true"));
  // With the new run there are 251 records and kRunsKept is 200. The new run and the 199 newest
  // old ones stay, old-249 down to old-51, so old-0 to old-50 are removed.
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(store_.upsert_job_run(JobRun{.id = "old-" + std::to_string(i),
                                             .job_id = job.id,
                                             .status = RunStatus::kSucceeded,
                                             .started_at = 1000 + i})
                    .value());
  JobRun run = finished(scheduler().start_run(job, RunTrigger::kManual)->id);
  auto kept = runs(job.id);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front().id, run.id);
  EXPECT_EQ(kept.back().id, "old-51");
}

// Writes the store refuses around a routine's start are logged with the routine. A missed
// routine whose next run cannot be stored is left to the loop, which finds it due: it runs
// once, not caught up and again. A long history that cannot be trimmed stays.
TEST_F(RoutineServiceTest, ScheduleAndHistoryWritesTheStoreRefusesAreLogged) {
  yw::testing::CapturedLog log;
  JobSpec once = shell_spec("true", protocol::CronSchedule{.expr = "0 9 * * *", .timezone = "UTC"});
  once.missed = protocol::MissedRunPolicy::kRunOnce;
  // Stored before this start, so no save wakes the loop for a second pass.
  const std::int64_t now = store::now_ms();
  ASSERT_TRUE(store_.upsert_job("0190aaaa-0000-7000-8000-00000000000a", once, now - 86'400'000, now - 86'400'000,
                                now - 5 * 60000));
  const Job missed = store_.get_job("0190aaaa-0000-7000-8000-00000000000a").value().value();
  // The trigger aborts only updates of next_run_at, so runs can still be stored while schedules
  // cannot move.
  store::testing::sql(store_, "CREATE TRIGGER refuse_next BEFORE UPDATE OF next_run_at ON jobs "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::string refused = "cannot set next run of routine " + missed.id + ": disk full job=" + missed.id;
  scheduler().start();
  EXPECT_TRUE(log.has(" ERROR yarro_wells::jobs: cannot advance a missed routine's schedule; the loop's first pass "
                      "finds it due: " + refused))
      << log.text();
  // The loop's first pass has run once it says it cannot advance the schedule either.
  EXPECT_TRUE(run_until(io_, [&] { return log.has("cannot advance schedule: " + refused); }));
  EXPECT_TRUE(run_until(io_, [&] { return scheduler().active_runs().empty(); }));
  auto ran = runs(missed.id);
  // If start() had caught the routine up despite the failed write, the loop would have found the
  // same old time and run it a second time.
  ASSERT_EQ(ran.size(), 1u) << "caught up and run again";
  EXPECT_EQ(ran[0].status, RunStatus::kSucceeded);
  store::testing::sql(store_, "DROP TRIGGER refuse_next");

  Job job = save(shell_spec("true"));
  // These 201 and the run started below make 202, two over the limit, so there is something to
  // trim and the refused delete is reached.
  for (int i = 0; i < 201; ++i)
    ASSERT_TRUE(store_.upsert_job_run(JobRun{.id = "old-" + std::to_string(i), .job_id = job.id,
                                             .status = RunStatus::kSucceeded, .started_at = 1000 + i})
                    .value());
  store::testing::sql(store_, "CREATE TRIGGER refuse_prune BEFORE DELETE ON job_runs "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  finished(scheduler().start_run(job, RunTrigger::kManual)->id);
  // Waits separately because the trimming may come after the run has left the active list. Its
  // failure is only a warning and does not change how the run ended.
  EXPECT_TRUE(run_until(io_, [&] { return log.has("cannot trim"); }, std::chrono::seconds(5)));
  EXPECT_TRUE(log.has(" WARN yarro_wells::jobs: cannot trim the routine's run history: cannot prune runs of routine " +
                      job.id + ": disk full job=" + job.id))
      << log.text();
  EXPECT_EQ(runs(job.id).size(), 202u);
}

// A catch-up refused (an update drains work) leaves the missed time, for the loop to start it.
TEST_F(RoutineServiceTest, ARefusedCatchUpStaysDue) {
  JobSpec once = shell_spec("true", protocol::CronSchedule{.expr = "0 9 * * *", .timezone = "UTC"});
  once.missed = protocol::MissedRunPolicy::kRunOnce;
  const std::int64_t now = store::now_ms();
  const std::string id = "0190aaaa-0000-7000-8000-00000000000b";
  ASSERT_TRUE(store_.upsert_job(id, once, now - 86'400'000, now - 86'400'000, now - 5 * 60000));
  agents_->admit = false;
  scheduler().start();
  // io_ has not run yet, so only the catch-up in start() has been tried. A refusal leaves no
  // record, and the old time stays in place, as seen below.
  EXPECT_TRUE(runs(id).empty());
  EXPECT_EQ(store_.get_job(id).value()->next_run_at, now - 5 * 60000);
}

// Agent routines, with the scripted stand-in for the agent manager.

Task<void> pause(std::chrono::milliseconds how_long) {
  // Suspends only the calling script. The run under test shares io_ and can go on meanwhile, which
  // a blocking sleep would prevent.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TEST_F(RoutineServiceTest, AnAgentRunWaitsForItsFirstTurnAndReportsTheLastMessage) {
  cap_ = AccessMode::kAsk;
  agents_->script = [](FakeAgents& agents, std::string id) -> Task<void> {
    // Neither closed before running nor idle before a finished turn ends the wait.
    agents.publish(id, AgentStatus::kClosed, 0);
    agents.publish(id, AgentStatus::kIdle, 0);
    // Gives a run that took one of the two early states for its end the time to finish wrongly,
    // before the real turn begins.
    co_await pause(std::chrono::milliseconds(300));
    agents.publish(id, AgentStatus::kRunning, 0);
    agents.add_item(id, protocol::item::AssistantMessage{.text = "all done", .streaming = false});
    agents.add_item(id, protocol::TurnSummary{.outcome = protocol::TurnOutcome::kCompleted});
    // The last number rises from 0 to 1 with the finished turn, which sets this idle state apart
    // from the early one. The message and the summary are added first, so they are in place when
    // the wait ends.
    agents.publish(id, AgentStatus::kIdle, 1);
  };
  Job job = save(agent_spec("run the tests"));
  // Subscribed after the save, so that the first event read belongs to the run and not to the
  // routine.
  auto events = hub_.subscribe();
  JobRun started = scheduler().start_run(job, RunTrigger::kManual).value();
  JobRun run = finished(started.id);
  EXPECT_EQ(run.status, RunStatus::kSucceeded);
  EXPECT_EQ(run.output, "all done");
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_EQ(run.agent_id, "agent-1");

  ASSERT_EQ(agents_->created.size(), 1u);
  EXPECT_EQ(agents_->created[0].mode, AccessMode::kAsk);  // full, capped at ask
  EXPECT_EQ(agents_->created[0].title, "nightly");        // no title: the routine's name
  EXPECT_EQ(agents_->created_for[0], (std::vector<std::string>{job.id, started.id}));
  // The message id is derived from the run's id and the origin from the routine's, so both can be
  // told from the message alone.
  EXPECT_EQ(agents_->sent[0], (std::vector<std::string>{"agent-1", "run the tests", started.id + "-prompt",
                                                          "job:" + job.id}));
  // Created, then recorded with its agent while running, then finished.
  auto types = event_types(events, 3);
  EXPECT_EQ(types[0], "job_run_upsert");
  EXPECT_EQ(types[1], "job_run_upsert");
}

TEST_F(RoutineServiceTest, AnAgentRunEndsAsItsTurnEnded) {
  using protocol::TurnOutcome;
  struct Case {
    std::string_view name;
    std::optional<protocol::TurnSummary> summary;
    AgentStatus status;
    std::optional<std::string> last_error;
    RunStatus want_status;
    std::optional<std::string> want_error;
  };
  // The rows follow the order in which an ending is judged. A summary decides first, with its own
  // text or a general one if it has none. Without a summary the agent's last error is used, and if
  // that is missing too, a fixed sentence.
  const Case cases[] = {
      {"failed without text", protocol::TurnSummary{.outcome = TurnOutcome::kFailed}, AgentStatus::kIdle, {},
       RunStatus::kFailed, "the agent turn failed"},
      {"failed with text", protocol::TurnSummary{.outcome = TurnOutcome::kFailed, .error = "boom"}, AgentStatus::kIdle,
       {}, RunStatus::kFailed, "boom"},
      {"interrupted", protocol::TurnSummary{.outcome = TurnOutcome::kInterrupted}, AgentStatus::kIdle, {},
       RunStatus::kCanceled, "interrupted"},
      {"error without a summary", {}, AgentStatus::kError, "provider crashed", RunStatus::kFailed, "provider crashed"},
      {"closed after running, nothing known", {}, AgentStatus::kClosed, {}, RunStatus::kFailed,
       "the agent stopped without finishing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the row by reference, which works because the run is waited for before the loop moves
    // to the next row.
    agents_->script = [&c](FakeAgents& agents, std::string id) -> Task<void> {
      agents.publish(id, AgentStatus::kRunning, 0);
      agents.add_item(id, protocol::item::AssistantMessage{.text = "partial", .streaming = false});
      if (c.summary) agents.add_item(id, *c.summary);
      agents.publish(id, c.status, 1, c.last_error);
      co_return;
    };
    Job job = save(agent_spec());
    JobRun run = finished(scheduler().start_run(job, RunTrigger::kManual)->id);
    EXPECT_EQ(run.status, c.want_status);
    EXPECT_EQ(run.error, c.want_error);
    // The last message is kept as output even when the turn failed or was interrupted.
    EXPECT_EQ(run.output, "partial");
  }
}

TEST_F(RoutineServiceTest, AnAgentRunThatCannotStartTimesOutOrIsCancelled) {
  agents_->create_error = Error("cannot create the agent", Error("claude is not installed"));
  JobRun refused = finished(scheduler().start_run(save(agent_spec()), RunTrigger::kManual)->id);
  EXPECT_EQ(refused.status, RunStatus::kFailed);
  // The message joins the outer error and its cause with a colon, so the reason for the refusal
  // reaches the run's record.
  EXPECT_EQ(refused.error, "cannot create the agent: claude is not installed");
  EXPECT_EQ(refused.agent_id, std::nullopt);
  agents_->create_error.reset();

  agents_->send_error = Error("message is empty");
  JobRun unsent = finished(scheduler().start_run(save(agent_spec()), RunTrigger::kManual)->id);
  EXPECT_EQ(unsent.status, RunStatus::kFailed);
  EXPECT_EQ(unsent.error, "message is empty");
  // The agent existed before the message was refused, so the run keeps its id. The number is 2
  // because FakeAgents also counts the creation that failed above.
  EXPECT_EQ(unsent.agent_id, "agent-2");
  agents_->send_error.reset();

  // Never reports the turn as finished, so the two runs that follow can end only by their limit or
  // by a cancel.
  agents_->script = [](FakeAgents& agents, std::string id) -> Task<void> {
    agents.publish(id, AgentStatus::kRunning, 0);
    agents.add_item(id, protocol::item::AssistantMessage{.text = "so far", .streaming = false});
    co_return;
  };
  JobSpec slow = agent_spec();
  slow.timeout_secs = 1;
  JobRun timed_out = finished(scheduler().start_run(save(slow), RunTrigger::kManual)->id);
  EXPECT_EQ(timed_out.status, RunStatus::kFailed);
  EXPECT_EQ(timed_out.error, "timed out after 1s");
  // A timed-out agent run keeps the text received so far, unlike a timed-out shell run, and the
  // agent is interrupted so that it does not work on unattended.
  EXPECT_EQ(timed_out.output, "so far");
  EXPECT_EQ(agents_->interrupted, std::vector<std::string>{"agent-3"});

  JobRun started = scheduler().start_run(save(agent_spec()), RunTrigger::kManual).value();
  // Waits until the prompt is out, so that the cancel meets a working agent. The count is 3
  // because the refused message above was recorded too, while the run without an agent sent none.
  EXPECT_TRUE(run_until(io_, [&] { return agents_->sent.size() == 3; }));
  ASSERT_TRUE(scheduler().cancel_run(started.id));
  JobRun cancelled = finished(started.id);
  EXPECT_EQ(cancelled.status, RunStatus::kCanceled);
  EXPECT_EQ(cancelled.error, "cancelled");
  EXPECT_EQ(cancelled.output, std::nullopt);
  EXPECT_EQ(agents_->interrupted.back(), "agent-4");
}

TEST_F(RoutineServiceTest, TheLastTurnSummaryIsFoundAmongThe20NewestItems) {
  // Twenty newer messages push this summary to place 21, just outside the range searched, so it
  // counts as not found.
  agents_->add_item("a", protocol::TurnSummary{.outcome = protocol::TurnOutcome::kFailed, .error = "old"});
  for (int i = 0; i < 20; ++i) agents_->add_item("a", protocol::item::AssistantMessage{.text = "x", .streaming = false});
  EXPECT_FALSE(scheduler().last_turn_summary("a"));
  agents_->add_item("a", protocol::TurnSummary{.outcome = protocol::TurnOutcome::kInterrupted});
  agents_->add_item("a", protocol::item::AssistantMessage{.text = "after", .streaming = false});
  auto found = scheduler().last_turn_summary("a");
  ASSERT_TRUE(found);
  // The newer summary is the second newest item, behind one message. It is the one returned, so
  // the search does not need the summary to come last.
  EXPECT_EQ(found->outcome, protocol::TurnOutcome::kInterrupted);
}

// The result is the lower of the two modes: a cap never raises a mode below it, and without a cap
// the mode stays as it is.
TEST(CappedMode, LowersToTheCapOnly) {
  EXPECT_EQ(capped_mode(AccessMode::kFull, AccessMode::kAsk), AccessMode::kAsk);
  EXPECT_EQ(capped_mode(AccessMode::kReadOnly, AccessMode::kAuto), AccessMode::kReadOnly);
  EXPECT_EQ(capped_mode(AccessMode::kFull, std::nullopt), AccessMode::kFull);
}

}  // namespace
}  // namespace yw::daemon::jobs
