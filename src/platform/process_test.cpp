#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/launch.hpp"
#include "platform/open_files.hpp"
#include "platform/test_support.hpp"

namespace yw::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_all;

std::string proc_status_field(std::uint32_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return line.substr(line.find_first_not_of(" \t", field.size()));
  }
  return "";
}

TEST(Spawn, ChildGetsExactlyTheGivenEnvironmentArgumentsAndFolder) {
  testing::TempDir dir;
  auto env_child = spawn({.program = "/usr/bin/env", .env = {{"A", "1"}, {"B", "x y"}, {"lower", ""}}});
  ASSERT_TRUE(env_child) << env_child.error().full();
  EXPECT_EQ(read_all(env_child->take_stdout()), "A=1\nB=x y\nlower=\n");

  auto pwd = spawn({.program = "/bin/pwd", .cwd = dir.path()});
  ASSERT_TRUE(pwd) << pwd.error().full();
  EXPECT_EQ(read_all(pwd->take_stdout()), dir.path().string() + "\n");

  auto printf = spawn({.program = "/usr/bin/printf", .args = {"%s|", "a b", "", "c"}});
  ASSERT_TRUE(printf) << printf.error().full();
  EXPECT_EQ(read_all(printf->take_stdout()), "a b||c|");
}

// Every way of starting a child (a tied one is forked by a thread of its own; a detached one,
// the browser or the installer, is never waited for) gives it the same.
TEST(Spawn, ChildLeadsItsOwnSessionWithDefaultSignalsAndOnlyStandardStreams) {
  for (const std::string_view way : {"plain", "tied", "detached"}) {
    SCOPED_TRACE(way);
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 0);
    testing::TempDir dir;
    std::optional<ChildProcess> child;
    testing::KillAtEnd detached;  // nothing else ends a detached child
    std::uint32_t pid = 0;
    if (way == "detached") {
      auto started = launch_detached("/bin/sleep", {"30"}, true);
      ASSERT_TRUE(started) << started.error().full();
      pid = static_cast<std::uint32_t>(*started);
      detached.add(pid);
    } else {
      auto started = spawn({.program = "/bin/sleep", .args = {"30"}, .cwd = dir.path(), .end_with_us = way == "tied"});
      ASSERT_TRUE(started) << started.error().full();
      child.emplace(std::move(*started));
      pid = child->pid();
    }
    ::close(leaked);
    ASSERT_TRUE(testing::asleep_within(pid, 10s));
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state, parent, group, session;
    fields >> state >> parent >> group >> session;
    EXPECT_EQ(parent, std::to_string(::getpid()));
    EXPECT_EQ(group, std::to_string(pid));
    EXPECT_EQ(session, std::to_string(pid));
    if (child) {
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), dir.path());
    }
    // We ignore SIGPIPE ourselves; the child must not inherit that. (The C library keeps
    // its own two real-time signals ignored, above the standard 31.)
    auto ignored = std::stoull(proc_status_field(pid, "SigIgn:"), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffu, 0u);
    EXPECT_EQ(proc_status_field(pid, "SigBlk:"), "0000000000000000");
    std::set<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      fds.insert(entry.path().filename().string());
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  }
}

// The death signal follows the thread that forked: a tied child started from a thread that
// then ends must not die with that thread.
TEST(Spawn, ATiedChildOutlivesTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    auto started = spawn({.program = "/bin/sleep", .args = {"30"}, .end_with_us = true});
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  // Once the thread is gone from our tasks its exit is complete, death signals included.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::exists("/proc/self/task/" + std::to_string(starter)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(testing::gone_within(child->pid(), 300ms)) << "the child died with the thread that started it";
}

TEST(Spawn, RefusesWithTheProgramAndTheReason) {
  testing::TempDir dir;
  auto plain = (dir.path() / "plain").string();
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string_view name;
    SpawnOptions options;
    std::string want;
  };
  const Case cases[] = {
      {"missing program", {.program = "/nonexistent/agent"},
       "failed to start /nonexistent/agent: No such file or directory"},
      {"not executable", {.program = plain}, "failed to start " + plain + ": Permission denied"},
      {"missing folder", {.program = "/bin/true", .cwd = "/nonexistent/dir"},
       "failed to start /bin/true: cannot use working folder /nonexistent/dir: No such file or directory"},
      {"folder is a file", {.program = "/bin/true", .cwd = "/etc/hostname"},
       "failed to start /bin/true: cannot use working folder /etc/hostname: not a folder"},
      {"name with =", {.program = "/bin/true", .env = {{"A=B", "c"}}},
       "failed to start /bin/true: bad environment variable name \"A=B\""},
      {"NUL in argument", {.program = "/bin/true", .args = {std::string("a\0b", 3)}},
       "failed to start /bin/true: an argument contains a NUL byte"},
  };
  for (const bool tied : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tied ? ", tied" : ""));
      SpawnOptions options = c.options;
      options.end_with_us = tied;
      auto child = spawn(options);
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error().full(), c.want);
    }
  }
}

TEST(ChildProcess, ReportsExitCodesAndSignalsAndTimesOutWaits) {
  auto exits = spawn({.program = "/bin/sh", .args = {"-c", "exit 3"}});
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->wait_for(5s), (ExitStatus{ExitStatus::Kind::kExited, 3}));
  EXPECT_EQ(exits->try_wait(), (ExitStatus{ExitStatus::Kind::kExited, 3}));  // kept after reaping

  auto sleeps = spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(sleeps);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sleeps->wait_for(200ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  sleeps->kill();
  EXPECT_EQ(sleeps->wait_for(5s), (ExitStatus{ExitStatus::Kind::kSignaled, SIGKILL}));
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  std::uint32_t pid = 0;
  {
    auto child = spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Reaped, not a zombie: the /proc entry is gone at once.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(ChildProcess, PipesCarryInputAndNullInputEndsAtOnce) {
  auto cat = spawn({.program = "/bin/cat"});
  ASSERT_TRUE(cat);
  {
    UniqueFd in = cat->take_stdin();
    ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  }  // closing our end is the child's end of input
  EXPECT_EQ(read_all(cat->take_stdout()), "hello\n");
  EXPECT_EQ(cat->wait_for(5s), (ExitStatus{ExitStatus::Kind::kExited, 0}));

  auto null_cat = spawn({.program = "/bin/cat", .stdin_mode = Stdio::kNull});
  ASSERT_TRUE(null_cat);
  EXPECT_FALSE(null_cat->take_stdin());
  EXPECT_EQ(read_all(null_cat->take_stdout()), "");
  EXPECT_EQ(null_cat->wait_for(5s), (ExitStatus{ExitStatus::Kind::kExited, 0}));
}

// A suite of its own, so no other test runs in the process whose limit it raises.
TEST(OpenFiles, ChildrenGetTheSoftLimitTheServiceStartedWith) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_max, 128u) << "the hard limit leaves nothing to raise";
  // As a desktop starts the service: a low soft limit under a far higher hard one.
  const rlim_t started = std::min<rlim_t>(1024, own.rlim_max / 2);
  own.rlim_cur = started;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(raise_open_files_limit());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, own.rlim_max);
  ASSERT_TRUE(raise_open_files_limit()) << "raising again keeps the figure children get";

  const std::string want = std::to_string(started) + " " + std::to_string(own.rlim_max);
  auto limit_of = [](std::uint32_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
      if (line.starts_with("Max open files")) {
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
      }
    return std::string("none");
  };
  // Each way of starting a child; `cat` waits on its input meanwhile.
  for (const bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "tied" : "plain");
    auto cat = spawn({.program = "/bin/cat", .end_with_us = tied});
    ASSERT_TRUE(cat) << cat.error().full();
    EXPECT_EQ(limit_of(cat->pid()), want);
  }
  auto detached = launch_detached("/bin/sleep", {"30"}, true);
  ASSERT_TRUE(detached) << detached.error().full();
  testing::KillAtEnd ended(*detached);
  EXPECT_EQ(limit_of(static_cast<std::uint32_t>(*detached)), want) << "detached";
}

}  // namespace
}  // namespace yw::platform
