#include "platform/process_tree.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/process.hpp"
#include "platform/test_support.hpp"

namespace yw::platform {
namespace {

using namespace std::chrono_literals;

TEST(TreeKillOrder, DeepestFirstRootLast) {
  struct Case {
    std::string_view name;
    std::vector<ProcessEntry> processes;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"alone", {{10, 1}, {11, 1}}, {10}},
      {"root not listed", {}, {10}},
      {"children in listing order, grandchildren before them",
       {{10, 1}, {12, 10}, {11, 10}, {13, 12}, {14, 11}, {99, 1}},
       {14, 13, 11, 12, 10}},
      {"own parent and repeats skipped", {{10, 10}, {11, 10}, {11, 10}}, {11, 10}},
      {"cycle does not loop", {{10, 11}, {11, 10}}, {11, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tree_kill_order(c.processes, 10), c.want);
  }
}

TEST(ListProcesses, FindsOurChildUnderUs) {
  auto child = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  auto processes = list_processes();
  ASSERT_TRUE(processes) << processes.error().full();
  bool found = false;
  for (const auto& p : *processes)
    found |= p.pid == child->pid() && p.parent == static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(found);
}

// One helper escapes into its own session (only the walk of /proc finds it); another is
// orphaned when its parent exits (only the process group still ties it to the child).
TEST(KillTree, KillsEscapedAndOrphanedHelpersWithTheRoot) {
  auto child = spawn({.program = "/bin/sh",
                      .args = {"-c",
                               "setsid sleep 100 & echo $!; "
                               "sh -c 'sleep 100 & echo $!'; "
                               "exec sleep 100"},
                      .stdin_mode = Stdio::kNull});
  ASSERT_TRUE(child);
  const auto helpers = testing::read_pids(child->take_stdout().get(), 2);
  const std::uint32_t escaped = helpers[0], orphaned = helpers[1];
  ASSERT_NE(escaped, 0u);
  ASSERT_NE(orphaned, 0u);
  EXPECT_FALSE(testing::gone(escaped));
  EXPECT_FALSE(testing::gone(orphaned));

  kill_tree(child->pid());
  EXPECT_TRUE(child->wait_for(5s));
  EXPECT_TRUE(testing::gone_within(escaped, 5s));
  EXPECT_TRUE(testing::gone_within(orphaned, 5s));
}

TEST(KillTree, RefusesOurselvesAndOurGroup) {
  kill_tree(0);
  kill_tree(static_cast<std::uint32_t>(::getpid()));
  kill_tree(static_cast<std::uint32_t>(::getpgrp()));
  SUCCEED() << "still running";
}

// The number on the first line a child prints.
std::uint32_t first_pid(ChildProcess& child) { return testing::read_pids(child.take_stdout().get(), 1)[0]; }

// A helper in its own session whose parent has died belongs to no tree of ours any more;
// only the marker it inherited still ties it to the agent.
TEST(KillMarked, KillsHelpersThatLeftTheTree) {
  const std::string entry = "YW_TEST_TREE=" + std::to_string(::getpid()) + "-marked";
  auto child = spawn({.program = "/bin/sh",
                      .args = {"-c", "setsid sleep 100 & echo $!"},
                      .env = {{"YW_TEST_TREE", entry.substr(entry.find('=') + 1)}},
                      .stdin_mode = Stdio::kNull});
  ASSERT_TRUE(child);
  const std::uint32_t helper = first_pid(*child);
  ASSERT_NE(helper, 0u);
  // Probed mid-exec (sh, then setsid, then sleep), its environment reads empty.
  ASSERT_TRUE(testing::asleep_within(helper, 10s));
  EXPECT_TRUE(child->wait_for(5s));  // the parent is gone; the helper runs on
  EXPECT_FALSE(testing::gone(helper));
  EXPECT_EQ(marked_processes(entry), std::vector<std::uint32_t>{helper});
  EXPECT_TRUE(marked_processes(entry + "x").empty());

  // What it signalled can be waited for: ended, a zombie counting as ended.
  const auto signalled = kill_marked(entry);
  EXPECT_EQ(signalled, std::vector<std::uint32_t>{helper});
  EXPECT_TRUE(wait_ended(signalled, 5s).empty());
  EXPECT_TRUE(testing::gone(helper));
}

// A shell that left a child with a cleared environment behind and ended: the child is still in
// the shell's session. A mark that is not this session's, by its boot or by a leader that is
// not the one marked, ends nothing.
TEST(KillSession, EndsWhatASessionLeftAndOnlyWhenTheMarkIsItsOwn) {
  auto shell = spawn({.program = "/bin/sh", .args = {"-c", "env -i /bin/sleep 100 & echo $!; read -r line"}});
  ASSERT_TRUE(shell);
  const std::uint32_t left = first_pid(*shell);
  ASSERT_NE(left, 0u);
  const auto mark = session_mark(shell->pid());
  ASSERT_TRUE(mark);
  EXPECT_EQ(SessionMark::parse(mark->text()), mark);
  EXPECT_FALSE(session_mark(left)) << "the child leads no session";
  for (const std::string_view bad : {"", "boot 12", "boot x 5", "boot 1 5", " 12 5", "boot 12 5 6"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SessionMark::parse(bad));
  }

  SessionMark other_boot = *mark, other_leader = *mark;
  other_boot.boot = "another-boot";
  other_leader.started += 1;  // the marked leader's pid now belongs to another process
  EXPECT_EQ(kill_session(other_boot), std::vector<std::uint32_t>{});
  EXPECT_EQ(kill_session(other_leader), std::vector<std::uint32_t>{});
  EXPECT_FALSE(testing::gone(left));

  // The shell ends; its pid is the session's id while the child is in it.
  shell->kill();
  ASSERT_TRUE(shell->wait_for(5s));
  const auto signalled = kill_session(*mark);
  EXPECT_EQ(signalled, std::vector<std::uint32_t>{left});
  EXPECT_TRUE(wait_ended(signalled, 5s).empty());
}

// A shell that ran `cmd &` and ended at once, before anyone looked: not reaped yet, it still
// names its session, and what it left there ends by that mark.
TEST(KillSession, MarksALeaderThatEndedBeforeItWasLookedAt) {
  auto shell = spawn({.program = "/bin/sh", .args = {"-c", "env -i /bin/sleep 100 & echo $!"}});
  ASSERT_TRUE(shell);
  const std::uint32_t left = first_pid(*shell);
  ASSERT_NE(left, 0u);
  testing::KillAtEnd guard(left);
  pollfd ended{.fd = shell->exit_fd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ended, 1, 10'000), 1) << "the shell did not end";
  ASSERT_TRUE(testing::gone(shell->pid()));

  const auto mark = session_mark(shell->pid());
  ASSERT_TRUE(mark) << "an ended leader that is not reaped still has its identity";
  EXPECT_EQ(mark->id, shell->pid());
  ASSERT_TRUE(shell->wait_for(5s));
  const auto signalled = kill_session(*mark);
  EXPECT_EQ(signalled, std::vector<std::uint32_t>{left});
  EXPECT_TRUE(wait_ended(signalled, 5s).empty());
}

TEST(WaitEnded, GivesWhatStillRunsAtTheLimit) {
  auto child = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_ended({child->pid(), 0x7ffffffe}, 50ms), std::vector<std::uint32_t>{child->pid()})
      << "a pid that runs nothing counts as ended";
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  auto processes = list_processes();
  if (!processes) return std::nullopt;
  for (const auto& p : *processes)
    if (p.pid == pid) return p.parent;
  return std::nullopt;
}

// As a subreaper we adopt an orphaned grandchild; once it ends it is reaped, while a child
// of our own keeps its exit status for its ChildProcess.
TEST(Subreaper, AdoptsAndReapsOrphansButNotOurChildren) {
  ASSERT_TRUE(become_subreaper());
  auto own = spawn({.program = "/bin/sh", .args = {"-c", "exit 7"}, .stdin_mode = Stdio::kNull});
  ASSERT_TRUE(own);
  auto parent = spawn({.program = "/bin/sh",
                       .args = {"-c", "sleep 0.5 & echo $!"},
                       .stdin_mode = Stdio::kNull});
  ASSERT_TRUE(parent);
  const std::uint32_t orphan = first_pid(*parent);
  ASSERT_TRUE(parent->wait_for(5s));
  EXPECT_EQ(parent_of(orphan), static_cast<std::uint32_t>(::getpid()));

  // Ended and then reaped by the reaper thread: no zombie stays behind.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (parent_of(orphan) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(parent_of(orphan)) << "the orphan was left a zombie";

  reap_orphans();
  auto status = own->wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value, 7);
}

}  // namespace
}  // namespace yw::platform
