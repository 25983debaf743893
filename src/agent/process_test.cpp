#include "agent/process.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <random>

#include "agent/provider_test_support.hpp"
#include "platform/cgroup.hpp"
#include "platform/process_tree.hpp"
#include "platform/test_support.hpp"

namespace yw::agent::process {
namespace {

namespace asio = boost::asio;
using agent::testing::run_within;
using platform::testing::asleep_within;
using platform::testing::gone;
using platform::testing::gone_within;
using platform::testing::KillAtEnd;
using platform::testing::read_pids;
using platform::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The fake agent's log: one JSON object per line.
std::vector<boost::json::object> read_log(const std::filesystem::path& file) {
  std::vector<boost::json::object> records;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) records.push_back(boost::json::parse(line).as_object());
  return records;
}

std::vector<std::uint32_t> grandchildren(const std::filesystem::path& log) {
  std::vector<std::uint32_t> pids;
  for (const auto& record : read_log(log)) {
    if (record.contains("grandchild"))
      pids.push_back(static_cast<std::uint32_t>(record.at("grandchild").as_int64()));
  }
  return pids;
}

class AgentProcessTest : public ::testing::Test {
 protected:
  // The fake agent with `script`, a plain PATH and a log in the temp folder, plus `extra`.
  Spawned start(std::string script, platform::Environment extra = {},
                std::vector<std::string> args = {}) {
    platform::Environment env{{"PATH", "/usr/bin:/bin"},
                              {"FAKE_AGENT_LOG", log_.string()},
                              {"FAKE_AGENT_SCRIPT", std::move(script)}};
    env.merge(extra);
    auto spawned = spawn(io_.get_executor(), YW_FAKE_AGENT, args, dir_.path(), env);
    if (!spawned) throw std::runtime_error(spawned.error().full());
    return std::move(*spawned);
  }

  std::optional<std::string> next_line(AgentOutput& output) {
    auto line = run_within(io_, 10s, output.next_line());
    if (!line || !*line) return std::nullopt;
    return **line;
  }

  // Reads the output to its end, then asks for the exit report, as a protocol reader does.
  std::optional<std::string> finish(Spawned& spawned) {
    while (next_line(spawned.output)) {
    }
    return run_within(io_, 15s, spawned.process->wait_exit()).value_or("(no answer)");
  }

  asio::io_context io_;
  TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "agent.log";
};

TEST_F(AgentProcessTest, ChildGetsExactlyTheGivenEnvironmentLessAgentMarkers) {
  ::setenv("YW_TEST_SERVICE_ONLY", "1", 1);  // ours, not given: must not reach the child
  auto spawned = start("", {{"CLAUDECODE", "1"},
                            {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                            {"CLAUDE_CODE_SSE_PORT", "1234"},
                            {"CLAUDE_AGENT_SDK_VERSION", "0.1"},
                            {"CODEX_THREAD_ID", "t1"},
                            {"CODEX_SANDBOX", "seatbelt"},
                            {"CODEX_SANDBOX_NETWORK_DISABLED", "1"},
                            {"claudecode", "kept"},
                            {"CODEX_SANDBOX_X", "kept"},
                            {"PORT", "8080"}});
  ::unsetenv("YW_TEST_SERVICE_ONLY");
  ASSERT_TRUE(spawned.process);
  const std::string marker = spawned.process->tree_marker();
  EXPECT_EQ(finish(spawned), std::nullopt);

  auto records = read_log(log_);
  ASSERT_FALSE(records.empty());
  boost::json::object want{{"PATH", "/usr/bin:/bin"},
                           {"FAKE_AGENT_LOG", log_.string()},
                           {"FAKE_AGENT_SCRIPT", ""},
                           {"claudecode", "kept"},
                           {"CODEX_SANDBOX_X", "kept"},
                           {"PORT", "8080"}};
  // And our own tree marker, a value per agent.
  ASSERT_TRUE(marker.starts_with(std::string(kTreeVariable) + "="));
  want[kTreeVariable] = marker.substr(kTreeVariable.size() + 1);
  EXPECT_EQ(records[0].at("env").as_object(), want);
  EXPECT_EQ(records[0].at("argv"), boost::json::array{YW_FAKE_AGENT});
  EXPECT_EQ(std::string(records[0].at("cwd").as_string()), dir_.path().string());
}

TEST_F(AgentProcessTest, RefusesAMissingProgramWithItsPath) {
  auto spawned = spawn(io_.get_executor(), "/nonexistent/claude", {}, dir_.path(), {});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().full(), "failed to start /nonexistent/claude: No such file or directory");
}

TEST_F(AgentProcessTest, WritesLinesInOrderAndReadsTheAnswers) {
  auto spawned = start("expect ^first$\nexpect ^second \"x\"$\nsend {\"ok\":true}\nsend done\\r");
  auto& process = *spawned.process;
  auto both = [&]() -> Task<Result<void>> {
    auto first = process.write_line("first");
    auto second = process.write_line("second \"x\"");
    auto a = co_await std::move(first);
    auto b = co_await std::move(second);
    if (!a) co_return a;
    co_return b;
  };
  auto written = run_within(io_, 10s, both());
  ASSERT_TRUE(written && *written) << (written ? written->error().full() : "");
  EXPECT_EQ(next_line(spawned.output), "{\"ok\":true}");
  EXPECT_EQ(next_line(spawned.output), "done");
  EXPECT_EQ(finish(spawned), std::nullopt);
}

TEST_F(AgentProcessTest, RefusesAnOutputLineOverTheCap) {
  auto spawned = start("flood " + std::to_string(kMaxLineBytes + 1));
  auto line = run_within(io_, 60s, spawned.output.next_line());
  ASSERT_TRUE(line);
  ASSERT_FALSE(*line);
  EXPECT_EQ(line->error().message(), "agent output line is longer than 64 MiB");
}

TEST_F(AgentProcessTest, KeepsTheLastSixtyErrorLines) {
  auto spawned = start("stderr-lines 61 e");
  EXPECT_EQ(finish(spawned), std::nullopt);  // exit 0: no report, whatever was written
  std::string want;
  for (int i = 2; i <= 61; ++i) want += (i > 2 ? "\ne" : "e") + std::to_string(i);
  EXPECT_EQ(recent_stderr(*spawned.process), want);
}

TEST_F(AgentProcessTest, ReportsAFailedExitWithTheLastErrorLines) {
  struct Case {
    std::string_view name;
    std::string script;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"code alone", "exit 3", "exit code 3"},
      {"code and the last 8 of 20 lines", "stderr-lines 20 line\nexit 3",
       "exit code 3: line13\nline14\nline15\nline16\nline17\nline18\nline19\nline20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = start(c.script);
    EXPECT_EQ(finish(spawned), c.want);
  }
}

// The kept lines have a fixed bound whatever the child writes: each is cut to a few KiB with
// the cut noted, and a line over the output cap is cut too instead of ending the keeping.
TEST_F(AgentProcessTest, KeepsEachErrorLineCutToAFewKiB) {
  auto spawned = start("stderr-flood 50000000 a\nstderr-flood 4095 b\nstderr-flood " +
                       std::to_string(kMaxLineBytes) + " c\nstderr last\nexit 3");
  const std::string kept = std::string(kStderrLineBytes - 1, 'E');
  EXPECT_EQ(finish(spawned), "exit code 3: a" + kept + "\u2026 [" + std::to_string(50'000'001 - kStderrLineBytes) +
                                 " bytes cut]\nb" + kept + "\nc" + kept + "\u2026 [" +
                                 std::to_string(kMaxLineBytes + 1 - kStderrLineBytes) + " bytes cut]\nlast");
}

TEST_F(AgentProcessTest, KillsAChildThatDoesNotExitAndReportsTheSignal) {
  auto spawned = start("stderr still busy\nsend ready\nsleep 300");
  EXPECT_EQ(next_line(spawned.output), "ready");
  auto started = Clock::now();
  auto report = run_within(io_, 15s, spawned.process->wait_exit());
  auto took = Clock::now() - started;
  EXPECT_EQ(report, std::optional<std::optional<std::string>>("killed by signal 9: still busy"));
  EXPECT_GE(took, kExitWait);
  EXPECT_LT(took, kExitWait + 3s);
  EXPECT_TRUE(gone(spawned.process->pid()));
}

TEST_F(AgentProcessTest, KillStopsGrandchildrenWithTheirParent) {
  auto spawned = start("spawn session\nspawn group\nsend ready\nsleep 300");
  EXPECT_EQ(next_line(spawned.output), "ready");
  auto helpers = grandchildren(log_);
  ASSERT_EQ(helpers.size(), 2u);
  for (auto pid : helpers) EXPECT_FALSE(gone(pid));

  auto started = Clock::now();
  ASSERT_TRUE(run_within(io_, 15s, spawned.process->kill()));
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(gone(spawned.process->pid()));
  for (auto pid : helpers) EXPECT_TRUE(gone_within(pid, 5s)) << pid;

  // The child is forgotten: a second kill and the exit report return at once.
  started = Clock::now();
  ASSERT_TRUE(run_within(io_, 5s, spawned.process->kill()));
  auto report = run_within(io_, 5s, spawned.process->wait_exit());
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, std::nullopt);
  EXPECT_LT(Clock::now() - started, 1s);
}

// A helper that cleared its environment and left the program's group and tree (its parent
// ended) is still in the session the program led: it ends when the program ends by itself.
TEST_F(AgentProcessTest, AHelperWithoutTheMarkerEndsWithTheProgramsSession) {
  auto spawned = start("spawn bare\nsend ready\nexit 3");
  EXPECT_EQ(next_line(spawned.output), "ready");
  auto helpers = grandchildren(log_);
  ASSERT_EQ(helpers.size(), 1u);
  KillAtEnd guard(helpers[0]);
  EXPECT_EQ(finish(spawned), "exit code 3");
  EXPECT_TRUE(gone_within(helpers[0], 5s));
}

// A helper that left the program's tree, session and group and cleared its environment (a
// Bash tool's `env -i cmd &` once the tool's shell has ended) is still in the program's
// cgroup: it ends with the program.
TEST_F(AgentProcessTest, AHelperThatKeptOnlyItsCgroupEndsWithTheProgram) {
  if (!platform::own_cgroup_folder()) GTEST_SKIP() << "NOT RUN: no cgroup of ours to change here (needs root or delegation)";
  auto spawned = start("spawn tool\nsend ready\nsleep 300");
  EXPECT_EQ(next_line(spawned.output), "ready");
  auto helpers = grandchildren(log_);
  ASSERT_EQ(helpers.size(), 1u);
  KillAtEnd guard(helpers[0]);
  ASSERT_TRUE(asleep_within(helpers[0], 30s));
  ASSERT_TRUE(run_within(io_, 15s, spawned.process->kill()));
  EXPECT_TRUE(gone_within(helpers[0], 5s));
}

// Only what a dead service still ran when it ended, as its records say, is ended: what a
// child that had finished left (no record), what a service that still runs keeps, and what
// records that name no service point at stay.
TEST(OrphanedTrees, OnlyWhatADeadServiceStillRanIsEnded) {
  const std::string self = std::to_string(::getpid());
  const std::string started = std::to_string(*platform::process_start_ticks(static_cast<std::uint32_t>(::getpid())));
  const std::string earlier = std::to_string(std::stoull(started) + 1);
  // A key of this run's own: the same test running elsewhere at once has another.
  const std::string key = "k" + self + "x" + std::to_string(std::random_device{}());
  const std::string other = key + "y";
  TempDir sessions;
  struct Case {
    std::string_view name;
    std::string marker;
    bool recorded;
    bool ended;
  };
  const Case cases[] = {
      {"a dead service's running child", "svc." + self + "." + earlier + "." + key + "-1-7", true, true},
      {"a dead service's finished child", "svc." + self + "." + earlier + "." + key + "-8-7", false, false},
      {"a service that still runs", "svc." + self + "." + started + "." + key + "-2-7", true, false},
      {"a dead service of another folder", "svc." + self + "." + earlier + "." + other + "-3-7", false, false},
      {"a marker of no service", self + "-4-7", true, false},
      {"a malformed service", "svc." + self + "." + key + "-5-7", true, false},
  };
  std::vector<platform::ChildProcess> children;
  for (const Case& c : cases) {
    if (c.recorded) std::ofstream(sessions.path() / c.marker) << "\n";
    platform::SpawnOptions options{.program = "/bin/sleep", .args = {"300"}, .cwd = {},
                                   .env = {{std::string(kTreeVariable), c.marker}}};
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error().full();
    children.push_back(std::move(*child));
  }
  // Sessions kept by a dead service and by one that still runs, each holding a child with a
  // cleared environment whose shell has ended.
  struct Kept {
    std::string value;
    bool ended;
    std::uint32_t child = 0;
  };
  Kept kept[] = {{"svc." + self + "." + earlier + "." + key + "-6-7", true},
                 {"svc." + self + "." + started + "." + key + "-7-7", false}};
  KillAtEnd left;
  for (Kept& k : kept) {
    auto shell = platform::spawn({.program = "/bin/sh", .args = {"-c", "env -i /bin/sleep 300 & echo $!"}});
    ASSERT_TRUE(shell) << shell.error().full();
    k.child = read_pids(shell->take_stdout().get(), 1)[0];
    left.add(k.child);
    ASSERT_NE(k.child, 0u);
    const auto mark = platform::session_mark(shell->pid());
    ASSERT_TRUE(mark);
    std::ofstream(sessions.path() / k.value) << mark->text() << "\n";
  }
  EXPECT_EQ(end_orphaned_trees(sessions.path()), 2u);
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].ended) EXPECT_TRUE(gone_within(children[i].pid(), 5s));
    else EXPECT_FALSE(gone(children[i].pid()));
    const bool record_stays = cases[i].recorded && cases[i].name == "a service that still runs";
    EXPECT_EQ(std::filesystem::exists(sessions.path() / cases[i].marker), record_stays);
  }
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.value);
    if (k.ended) EXPECT_TRUE(gone_within(k.child, 5s));
    else EXPECT_FALSE(gone(k.child));
    EXPECT_EQ(std::filesystem::exists(sessions.path() / k.value), !k.ended) << "a swept session is forgotten";
  }
  for (auto& child : children) child.kill();
}

// Each orphaned marker ends with everything its process started, a helper that dropped the
// marker included, whatever key the folder had when its record was kept.
TEST(OrphanedTrees, EachOrphanedMarkerEndsWithItsWholeTree) {
  const std::string self = std::to_string(::getpid());
  const std::string earlier =
      std::to_string(*platform::process_start_ticks(static_cast<std::uint32_t>(::getpid())) + 1);
  const std::string key = "k" + self + "x" + std::to_string(std::random_device{}());
  const std::string markers[] = {"svc." + self + "." + earlier + "." + key + "-1-7",
                                 "svc." + self + "." + earlier + "." + key + "old-2-7"};
  TempDir sessions;
  for (const std::string& marker : markers) std::ofstream(sessions.path() / marker) << "\n";  // no session
  const std::string tree(kTreeVariable);
  std::vector<platform::ChildProcess> shells;
  std::vector<std::uint32_t> helpers;
  KillAtEnd guard;
  for (const std::string& marker : markers) {
    auto shell = platform::spawn({.program = "/bin/sh",
                                  .args = {"-c", "/usr/bin/env -u " + tree + " /bin/sleep 300 & echo $!; wait"},
                                  .env = {{tree, marker}}});
    ASSERT_TRUE(shell) << shell.error().full();
    helpers.push_back(read_pids(shell->take_stdout().get(), 1)[0]);
    guard.add(helpers.back());
    ASSERT_NE(helpers.back(), 0u);
    shells.push_back(std::move(*shell));
  }
  // Until `env` has run the sleep, the helper still has the shell's environment, marker and all.
  for (std::uint32_t helper : helpers) ASSERT_TRUE(asleep_within(helper, 30s)) << helper;
  EXPECT_EQ(end_orphaned_trees(sessions.path()), 2u) << "the two marked shells";
  for (std::size_t i = 0; i < shells.size(); ++i) {
    SCOPED_TRACE(markers[i]);
    EXPECT_TRUE(gone_within(shells[i].pid(), 5s));
    EXPECT_TRUE(gone_within(helpers[i], 5s)) << "the helper without the marker";
  }
}

TEST_F(AgentProcessTest, GivesUpAWriteToAChildThatStopsReadingAndKillsIt) {
  auto spawned = start("spawn group\nsend ready\nsleep 300");
  EXPECT_EQ(next_line(spawned.output), "ready");
  auto helpers = grandchildren(log_);
  std::string big(1 << 20, 'x');  // far more than a pipe holds
  auto started = Clock::now();
  auto written = run_within(io_, 20s, spawned.process->write_line(big));
  auto took = Clock::now() - started;
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().message(), "provider input write timed out; process stopped");
  EXPECT_GE(took, kWriteLimit);
  EXPECT_LT(took, kWriteLimit + 3s);
  EXPECT_TRUE(gone(spawned.process->pid()));
  for (auto pid : helpers) EXPECT_TRUE(gone_within(pid, 5s));

  started = Clock::now();
  auto again = run_within(io_, 10s, spawned.process->write_line("x"));
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST_F(AgentProcessTest, AfterAFailedWriteLaterWritesFailAtOnce) {
  auto spawned = start("close-stdin\nsend closed\nsleep 300");
  EXPECT_EQ(next_line(spawned.output), "closed");
  auto written = run_within(io_, 10s, spawned.process->write_line("x"));
  ASSERT_TRUE(written);
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().full(), "provider input write failed: Broken pipe");

  auto started = Clock::now();
  auto again = run_within(io_, 10s, spawned.process->write_line("y"));
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().message(), "provider process is not accepting input");
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST(TailLines, KeepsTheLastLinesWithoutLineEnds) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"a\r\nb\n", 8, "a\nb"},
      {"", 8, ""},
      {"a\nb\nc", 2, "b\nc"},
      {"a\n\nb\n", 8, "a\n\nb"},
      {"a\nb", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tail_lines(c.text, c.n), c.want);
  }
}

}  // namespace
}  // namespace yw::agent::process
