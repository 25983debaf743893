/*
 * Exercises the folder finding, the turn-end rules and the baseline comparison of an agent's work.
 * The first tests call plain functions with tables of inputs and exact results. Those on the
 * fixture run coroutines on an io_context while the git jobs go to a thread pool, against
 * repositories made on disk. They share one path: a record is started for a folder, tool calls may
 * add roots to it, and the work tree is then compared with it. The last ones hold the pool or
 * break the temporary folder to see how a job without an answer is reported.
 */
#include "daemon/agents/turn_changes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "core/test_log.hpp"
#include "daemon/host/test_support.hpp"
#include "daemon/trust/git_test_support.hpp"
#include "daemon/test_support.hpp"

namespace yw::daemon::changes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::TurnOutcome;
using testing::GitRepo;

// The lists are compared whole, so order and repeats count: the start folder comes first, then
// each folder as the command reaches it. For the shell around a cd, /work/f stands twice, once for
// the outer command and once for the inner one, before /work/f/x. Paths are joined but not
// normalised, which is why sub/../other stays as written. An unclosed quote gives up the whole
// command, even the cd before it.
TEST(CommandFolders, FollowsFolderChangesAndGitFolders) {
  const fs::path f = "/work/f";
  struct Case {
    std::string_view name, command;
    std::vector<fs::path> want;
  };
  const Case cases[] = {
      {"cd then git -C", "cd sub && git -C ../other status", {f, f / "sub", f / "sub" / "../other"}},
      {"a shell around a cd", "bash -lc 'cd x && make'", {f, f, f / "x"}},
      {"an unclosed quote", "cd a && echo 'oops", {f}},
      {"an absolute cd replaces", "cd /elsewhere; ls", {f, "/elsewhere"}},
      {"cd -- and a variable", "cd -- lib; cd $HOME; cd", {f, f / "lib"}},
      {"-C only after git", "make -C build; git status; ls -C x", {f}},
      {"a separator ends git", "git log; tar -C out", {f}},
      {"quoted folder names", "cd \"my dir\" && git -C 'a b' diff", {f, f / "my dir", f / "my dir" / "a b"}},
      {"quoted separators stay", "cd 'a;b'", {f, f / "a;b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_folders(c.command, f), c.want);
  }
  // Shells inside shells are searched three levels deep.
  EXPECT_EQ(command_folders("sh -c \"sh -c 'sh -c \\\"cd deep\\\"'\"", f).back(), f / "deep");
  // Each level searched adds its start folder: the command itself and three nested shells make
  // four. The text of the fourth shell lies beyond kMaxCommandDepth and adds nothing.
  EXPECT_EQ(command_folders("sh -c \"sh -c 'sh -c \\\"sh -c deeper\\\"'\"", f).size(), 4u);
}

// Edits and writes count only with an absolute path, and reading a file brings no folder under
// watch.
TEST(ToolCallFolders, EditsGiveTheirFolderShellsTheirCommandsFolders) {
  using namespace protocol::tool;
  const fs::path agent = "/work/f";
  EXPECT_EQ(tool_call_folders(Edit{.path = "/work/f/src/a.cpp"}, agent), std::vector<fs::path>{"/work/f/src"});
  EXPECT_EQ(tool_call_folders(Write{.path = "relative.txt"}, agent), std::vector<fs::path>{});
  EXPECT_EQ(tool_call_folders(Read{.path = "/work/f/a"}, agent), std::vector<fs::path>{});
  // The call's own cwd takes the place of the agent folder as the start, so the relative cd gives
  // /work/g/x and /work/f does not appear.
  EXPECT_EQ(tool_call_folders(Shell{.command = "cd x", .cwd = "/work/g"}, agent),
            (std::vector<fs::path>{"/work/g", "/work/g/x"}));
  EXPECT_EQ(tool_call_folders(Shell{.command = "ls"}, agent), std::vector<fs::path>{agent});
}

// The flag for interrupted turns must not rescue a failed turn, and no outcome continues with an
// empty queue; the table sets the flag in those rows to show it.
TEST(TurnEnd, ContinuesOnlyWithQueuedMessagesAndAsTheOutcomeSays) {
  struct Case {
    TurnOutcome outcome;
    bool queued, after_interrupt, want;
  };
  const Case cases[] = {
      {TurnOutcome::kCompleted, true, false, true},   {TurnOutcome::kCompleted, false, true, false},
      {TurnOutcome::kFailed, true, true, false},      {TurnOutcome::kInterrupted, true, true, true},
      {TurnOutcome::kInterrupted, true, false, false}, {TurnOutcome::kInterrupted, false, true, false},
  };
  for (const Case& c : cases) {
    // The trace packs the row into one number: the outcome in the hundreds, queued in the tens,
    // after_interrupt in the ones.
    SCOPED_TRACE(static_cast<int>(c.outcome) * 100 + c.queued * 10 + c.after_interrupt);
    EXPECT_EQ(turn_continues(c.outcome, c.queued, c.after_interrupt), c.want);
  }
}

TEST(TurnEnd, UsageCountsUnknownFiguresFromTheTurnsSoFar) {
  // Only the cost counter is set; the other unknown counters are not kept yet and so start from
  // the three turns already counted.
  protocol::UsageTotals totals{.cost_unknown_turns = 4294967295u, .input_tokens = 10, .turns = 3};
  add_turn_usage(totals, TurnEnd{.input_tokens = 5, .cost_usd = std::nullopt});
  EXPECT_EQ(totals.input_tokens, 15u);
  EXPECT_EQ(totals.input_unknown_turns, 3u);         // reported: the three earlier turns only
  EXPECT_EQ(totals.output_unknown_turns, 4u);        // the three earlier turns and this one
  EXPECT_EQ(totals.cost_unknown_turns, 4294967295u);  // held at the top
  EXPECT_EQ(totals.turns, 4u);
  // Now the input is the missing figure, so its counter goes from 3 to 4, while the output and
  // cache read counters stay at 4 because this turn reports them.
  add_turn_usage(totals, TurnEnd{.output_tokens = 1, .cache_read_tokens = 2, .cost_usd = 0.5});
  EXPECT_EQ(totals.output_unknown_turns, 4u);
  EXPECT_EQ(totals.input_unknown_turns, 4u);
  EXPECT_EQ(totals.cache_read_unknown_turns, 4u);
  EXPECT_EQ(totals.cache_read_tokens, 2u);
  EXPECT_DOUBLE_EQ(totals.cost_usd, 0.5);

  // A fresh agent keeps exact counts from its first turn on; sums stop at the top.
  protocol::UsageTotals fresh{.input_tokens = 18446744073709551610u};
  // The sum would pass the 64-bit maximum by 95, so it is held there, and the next turn's 1 leaves
  // it unchanged. A reported 0 or 0.0 is a known figure; only the second turn, which gives no
  // cost, counts as unknown.
  add_turn_usage(fresh, TurnEnd{.input_tokens = 100, .output_tokens = 1, .cache_read_tokens = 0, .cost_usd = 0.0});
  add_turn_usage(fresh, TurnEnd{.input_tokens = 1, .output_tokens = 1, .cache_read_tokens = 0});
  EXPECT_EQ(fresh.input_tokens, 18446744073709551615u);
  EXPECT_EQ(fresh.input_unknown_turns, 0u);
  EXPECT_EQ(fresh.cost_unknown_turns, 1u);
}

TEST(TurnEnd, AFailedTurnWithoutErrorCarriesTheLastError) {
  TreeDiff files{.files = {{.root = "/r", .path = "a"}}, .unknown = 2, .complete = false};
  auto failed = turn_summary(TurnEnd{.outcome = TurnOutcome::kFailed}, "boom", false, files, "w1");
  EXPECT_EQ(failed.error, "boom");
  EXPECT_EQ(failed.files.size(), 1u);
  EXPECT_EQ(failed.files_work_id, "w1");
  EXPECT_EQ(failed.files_complete, false);
  EXPECT_EQ(failed.files_unknown, 2u);
  // The turn's own error text wins over the last error.
  auto own = turn_summary(TurnEnd{.outcome = TurnOutcome::kFailed, .error = "own"}, "boom", false, files, "w1");
  EXPECT_EQ(own.error, "own");
  // A turn that did not fail must not inherit an old error, even when one is passed in.
  auto completed = turn_summary(TurnEnd{}, "boom", true, files, "w1");
  EXPECT_EQ(completed.error, std::nullopt);
  EXPECT_TRUE(completed.continues);
}

// Runs the coroutines to their end from ordinary test code, with the pool as the `blocking`
// executor.
class TurnChangesTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  // The test that blocks the pool posts one waiting job for each of these two threads, so the two
  // numbers must change together.
  asio::thread_pool pool_{2};

  template <class T>
  std::optional<T> run(Task<T> task) {
    // Thirty seconds is longer than the 12 s a git job is waited for, so the job's own limit ends
    // first and its result can still be checked.
    return testing::run_within(io_, std::chrono::seconds(30), std::move(task));
  }
  protocol::TurnChanges start(const fs::path& folder) {
    return run(new_turn_changes(folder, pool_.get_executor())).value_or(protocol::TurnChanges{});
  }
  bool tool_call(protocol::TurnChanges& record, protocol::ToolDetail detail, const fs::path& folder) {
    return run(observe_tool_call(record, std::move(detail), folder, pool_.get_executor())).value_or(false);
  }
};

// With no repository there is nothing to compare, which is told by the incomplete flag and not by
// an unknown count. The work id has the 36 characters of a UUID's text.
TEST_F(TurnChangesTest, AFolderOutsideAnyRepositoryHasNoRootsAndNoFiles) {
  platform::testing::TempDir plain;
  auto record = start(plain.path());
  EXPECT_EQ(record.work_id.size(), 36u);
  EXPECT_TRUE(record.incomplete);
  EXPECT_TRUE(record.roots.empty());
  auto files = run(turn_files(record.roots, record.incomplete, pool_.get_executor()));
  // An optional without a value does not equal a TreeDiff, so this also checks that the comparison
  // finished.
  EXPECT_EQ(files, (TreeDiff{.unknown = 0, .complete = false}));
}

TEST_F(TurnChangesTest, ListsTheWorksChangesAcrossTurns) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all();
  auto record = start(repo.root());
  ASSERT_FALSE(record.incomplete);
  ASSERT_EQ(record.roots.size(), 1u);

  repo.write("a.txt", "one\ntwo\n");
  auto first = run(turn_files(record.roots, record.incomplete, pool_.get_executor()));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->files.size(), 1u);
  EXPECT_TRUE(first->complete);
  // The record is not renewed between the two comparisons; both are made against the state at the
  // start of the work.
  repo.write("b.txt", "new\n");
  auto second = run(turn_files(record.roots, record.incomplete, pool_.get_executor()));
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->files.size(), 2u);  // the first turn's change is still listed
  EXPECT_EQ(second->files[0].path, "a.txt");
  EXPECT_EQ(second->files[1].path, "b.txt");
}

// A repository found during the work gets its baseline only then, so what changed in it earlier
// cannot be told; it is watched from there on and the record says it is incomplete.
TEST_F(TurnChangesTest, ARepositoryMetMidWorkIsAddedButMarksTheWorkIncomplete) {
  platform::testing::TempDir agent;
  fs::path a = agent.path() / "a", b = agent.path() / "b";
  GitRepo repo_a(&a), repo_b(&b);
  auto record = start(a);
  ASSERT_FALSE(record.incomplete);

  // A folder seen before is not examined again.
  EXPECT_FALSE(tool_call(record, protocol::tool::Shell{.command = "ls", .cwd = a.string()}, agent.path()));
  EXPECT_FALSE(record.incomplete);

  // The edited file need not exist: its parent folder b is what gets examined, and b is a
  // repository of its own.
  EXPECT_TRUE(tool_call(record, protocol::tool::Edit{.path = (b / "x.txt").string()}, agent.path()));
  EXPECT_EQ(record.roots.size(), 2u);
  EXPECT_TRUE(record.incomplete);
  EXPECT_EQ(record.seen.size(), 2u);
  // Nothing new: nothing to save.
  EXPECT_FALSE(tool_call(record, protocol::tool::Edit{.path = (b / "y.txt").string()}, agent.path()));
}

TEST_F(TurnChangesTest, EightRootsAtMost) {
  platform::testing::TempDir agent;
  std::vector<std::unique_ptr<GitRepo>> repos;
  // The agent folder itself is in no repository, so the record starts without roots and all eight
  // places go to the folders made below.
  auto record = start(agent.path());
  for (int i = 0; i < 9; ++i) {
    fs::path root = agent.path() / ("r" + std::to_string(i));
    repos.push_back(std::make_unique<GitRepo>(&root));
    tool_call(record, protocol::tool::Edit{.path = (root / "f").string()}, agent.path());
  }
  EXPECT_EQ(record.roots.size(), 8u);
  EXPECT_TRUE(record.incomplete);
  // Nine repositories r0 to r8 are met in order; the ones already watched keep their places and
  // the ninth is left out.
  EXPECT_FALSE(record.roots.contains(agent.path() / "r8"));
}

TEST_F(TurnChangesTest, TheBaselineIsKeptUnderTheAgentsSetting) {
  platform::testing::TempDir dir;
  auto store = store::Store::open(dir.path() / "yarro-wells.db");
  ASSERT_TRUE(store.has_value());
  auto empty = load_baseline(*store, "ag1");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->work_id.empty());

  protocol::TurnChanges record{.work_id = "w", .incomplete = true,
                               .roots = {{"/r", protocol::Baseline{.tree = "t", .skipped = {"s/"}}}},
                               .seen = {"/r", "/q"}};
  ASSERT_TRUE(save_baseline(*store, "ag1", record));
  // The key is spelled out here, so a changed prefix, which would lose the baselines already
  // stored, fails the test.
  EXPECT_TRUE(store->get_setting("work_baseline:ag1").value().has_value());
  EXPECT_EQ(load_baseline(*store, "ag1").value(), record);
  // Text that does not parse reads as no baseline and not as an error.
  ASSERT_TRUE(store->set_setting("work_baseline:ag1", "{not json"));
  EXPECT_TRUE(load_baseline(*store, "ag1").value().work_id.empty());
}

TEST_F(TurnChangesTest, AJobThatDoesNotAnswerInTimeLeavesTheWorkIncomplete) {
  GitRepo repo;
  auto record = start(repo.root());
  ASSERT_FALSE(record.incomplete);
  // Both pool threads are held, so neither job starts before its wait ends.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(pool_, [released] { released.wait(); });
  auto files = run(turn_files(record.roots, record.incomplete, pool_.get_executor(), std::chrono::milliseconds(50)));
  EXPECT_EQ(files, (TreeDiff{.unknown = 1, .complete = false}));
  // A folder not yet in `seen` is needed, because the root was examined at the start and would
  // cause no job.
  fs::create_directories(repo.root() / "sub");
  std::vector<fs::path> candidates{repo.root() / "sub"};
  // `run` wraps the result in an optional, which cannot hold void, so the Task<void> is awaited
  // inside a task that gives a bool. The lambda is a named local because the coroutine reaches its
  // captures through it until it ends.
  auto observing = [&]() -> Task<bool> {
    auto task = observe(record, candidates, repo.root(), pool_.get_executor(), std::chrono::milliseconds(50));
    co_await std::move(task);
    co_return true;
  };
  run(observing());
  EXPECT_TRUE(record.incomplete);
  // Lets the two waiting jobs end, so the pool's threads can be joined when the fixture is
  // destroyed.
  release.set_value();
}

// A job that fails (here git's temporary index has no folder to go in) leaves the work
// incomplete as a slow one does, and says why in the log.
TEST_F(TurnChangesTest, AJobThatThrowsLeavesTheWorkIncompleteAndIsLogged) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  auto record = start(repo.root());
  ASSERT_FALSE(record.incomplete);
  fs::create_directories(repo.root() / "sub");
  yw::testing::CapturedLog log;
  std::optional<TreeDiff> files;
  {
    // TMPDIR names a regular file, so asking for the temporary folder throws inside the job. The
    // block keeps this setting to the two calls that need it.
    host::testing::ScopedEnv no_temp("TMPDIR", (repo.root() / "a.txt").string());
    files = run(turn_files(record.roots, record.incomplete, pool_.get_executor()));
    // A new record is started in a subfolder, so that taking a baseline fails too and not only the
    // comparison.
    auto fresh = run(new_turn_changes(repo.root() / "sub", pool_.get_executor()));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->incomplete);
    EXPECT_TRUE(fresh->roots.empty());
  }
  EXPECT_EQ(files, (TreeDiff{.unknown = 1, .complete = false}));
  const std::string text = log.text();
  // One log line is expected from each of the two failed jobs, with the text of the exception.
  for (std::string_view what : {"comparing the turn's files", "taking the work's baselines"})
    EXPECT_NE(text.find(" ERROR yarro_wells::agents: " + std::string(what) +
                        " failed: filesystem error: temp_directory_path: Not a directory"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace yw::daemon::changes
