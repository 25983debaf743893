/*
 * Runs real commands through run_captured and checks the captured streams, the byte cap and the
 * time limit, the last by confirming that the script's background helper is gone too.
 */
#include "platform/run.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/test_support.hpp"

namespace yw::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunCaptured, CapturesBothStreamsAndTheExit) {
  auto run = run_captured({.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 4"}}, 5s);
  ASSERT_TRUE(run) << run.error().full();
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->status, (ExitStatus{ExitStatus::Kind::kExited, 4}));
}

TEST(RunCaptured, KeepsTheFirstBytesAndDrainsTheRest) {
  // 300000 bytes overfill a Linux pipe's default 64 KiB, so if reading stopped at the 1000 kept,
  // head would block on its write and the run would hit the limit.
  auto run = run_captured({.program = "/usr/bin/head", .args = {"-c", "300000", "/dev/zero"}}, 5s, 1000);
  ASSERT_TRUE(run) << run.error().full();
  EXPECT_EQ(run->out.size(), 1000u);
  EXPECT_TRUE(run->status.success());
}

TEST(RunCaptured, KillsATreeThatOutlivesTheLimit) {
  struct Case {
    std::string_view name;
    std::string script;
  };
  const Case cases[] = {
      {"hangs", "sleep 100 & echo $! > \"$0\"; wait"},
      {"exits but a helper keeps the output open", "sleep 100 & echo $! > \"$0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto pid_file = dir.path() / "pid";
    auto started = std::chrono::steady_clock::now();
    // With sh -c, the first argument after the script becomes $0, so each script writes its
    // helper's pid to pid_file.
    auto run = run_captured({.program = "/bin/sh", .args = {"-c", c.script, pid_file.string()}}, 500ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().full(), "/bin/sh did not finish within 500 ms");
    EXPECT_GE(took, 500ms);
    // Far below the helper's 100 s sleep, which holds the inherited output open.
    EXPECT_LT(took, 4s);
    std::uint32_t helper = 0;
    std::ifstream(pid_file) >> helper;
    ASSERT_NE(helper, 0u);
    EXPECT_TRUE(testing::gone_within(helper, 5s));
  }
}

}  // namespace
}  // namespace yw::platform
