#include "platform/process_tree.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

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
  platform::UniqueFd out = child->take_stdout();
  std::string text;
  char c;
  while (std::count(text.begin(), text.end(), '\n') < 2 && ::read(out.get(), &c, 1) == 1) text += c;
  std::istringstream lines(text);
  std::uint32_t escaped = 0, orphaned = 0;
  lines >> escaped >> orphaned;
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

}  // namespace
}  // namespace yw::platform
