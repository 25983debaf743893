/*
 * Checks the finished rule with one table of tasks and clock values.
 */
#include "protocol/background_task.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace yw::protocol {
namespace {

TEST(BackgroundTask, FinishedRule) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string_view name;
    TaskEnd task;
    std::int64_t now;
    bool want;
  };
  // A status of running blocks a summary only while there is no end time. Without a summary the
  // wait must exceed 30000 ms: 31001 - 1000 = 30001 is finished, 31000 - 1000 = 30000 is not. In
  // the "saturates high" row a wrapped difference would be -1 and give the wrong answer.
  const Case cases[] = {
      {"running with summary", {"running", std::nullopt, true}, 0, false},
      {"completed without end or summary", {"completed", std::nullopt, false}, 0, false},
      {"completed with summary", {"completed", std::nullopt, true}, 0, true},
      {"no status, no end", {std::nullopt, std::nullopt, true}, 0, false},
      {"ended and summary", {"running", 1000, true}, 1000, true},
      {"ended 30001 ms ago", {std::nullopt, 1000, false}, 31001, true},
      {"ended 30000 ms ago", {std::nullopt, 1000, false}, 31000, false},
      {"ended in the future", {std::nullopt, 5000, false}, 1000, false},
      {"saturates high", {std::nullopt, kMin, false}, kMax, true},
      {"saturates low", {std::nullopt, kMax, false}, kMin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_finished(c.task, c.now), c.want);
  }
}

}  // namespace
}  // namespace yw::protocol
