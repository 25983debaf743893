/*
 * Pins the exact text of error reports and checks that an exception escaping a worker thread is
 * logged before the process dies.
 */
#include "daemon/entry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "daemon/panic.hpp"

namespace yw::daemon {
namespace {

TEST(ErrorReport, ShowsCausesIndentedAndNumberedWhenSeveral) {
  struct Case {
    std::string_view name;
    Error error;
    std::string want;
  };
  // Continuation lines align under the cause's text: "    0: " is seven characters wide, so "d"
  // gets seven spaces, while a single cause has no number and uses four.
  const Case cases[] = {
      {"no cause", Error("cannot reach Yarro Wells"), "Error: cannot reach Yarro Wells\n"},
      {"one cause", Error("invalid /x", Error("line one\nline two")),
       "Error: invalid /x\n\nCaused by:\n    line one\n    line two\n"},
      {"two causes", Error("a", Error("b", Error("c\nd"))), "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_report(c.error), c.want);
  }
}

// The statement runs in a child process, so its log and handler stay out of the other tests.
TEST(PanicHandlerDeathTest, LogsTheExceptionUnderPanicBeforeTheStandardReport) {
  EXPECT_DEATH(
      {
        (void)log::init_stderr();
        install_panic_handler();
        std::thread([] { throw std::runtime_error("boom in a worker"); }).join();
      },
      "panic.*uncaught exception of type std::runtime_error: boom in a worker(.|\n)*terminate called after "
      "throwing");
}

}  // namespace
}  // namespace yw::daemon
