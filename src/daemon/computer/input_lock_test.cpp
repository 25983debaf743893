/*
 * Tests the input lock with real file locks in a temporary folder. The rival for the lock is
 * either a forked child that sits on it until it is killed, or a second open in the test's own
 * process. Waiting is checked by the clock and refusals by their exact text; the last case
 * compares the lock's path with the home folder.
 */
#include "daemon/computer/input_lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/temp_dir.hpp"

namespace yw::daemon::computer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InputLock : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / ".yarro-wells" / "input.lock"; }

  // A child process that takes the lock, says so through a pipe, and holds it until killed.
  pid_t holder() {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    // The child reports only after its attempt has ended, so once the read below returns the
    // parent can count on the lock being held.
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto guard = lock_input(path_, 5s);
      const char c = guard ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      // The guard is never destroyed here: SIGKILL skips destructors, so it is the kernel that has
      // to free the lock.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, 'y');
    return pid;
  }
  static void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  yw::testing::TempDir dir_;
  fs::path path_;
};

TEST_F(InputLock, AnotherProcessWaitsUntilTheHolderIsGone) {
  const pid_t pid = holder();
  EXPECT_TRUE(fs::exists(path_)) << "the folder is created by the first lock";
  std::thread killer([pid] {
    // The clock below may start a little after this sleep does, so the test asks for 250 ms and
    // not the full 300.
    std::this_thread::sleep_for(300ms);
    end(pid);
  });
  const auto start = std::chrono::steady_clock::now();
  auto guard = lock_input(path_, 20s);
  killer.join();
  ASSERT_TRUE(guard) << guard.error().full();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "it waited for the holder";
}

TEST_F(InputLock, GivesUpWhileAnotherHolds) {
  const pid_t pid = holder();
  auto refused = lock_input(path_, 200ms);
  end(pid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "another agent is using the keyboard and pointer; try this step again in a moment");
}

TEST_F(InputLock, TwoOpensInOneProcessAlsoExcludeEachOther) {
  auto first = lock_input(path_, 0ms);
  ASSERT_TRUE(first);
  // A patience of 0 ms still makes one attempt, then fails without sleeping.
  EXPECT_FALSE(lock_input(path_, 0ms)) << "the lock belongs to the open, not the process";
  { auto moved = std::move(*first); }
  EXPECT_TRUE(lock_input(path_, 0ms)) << "closing the guard frees it";
}

TEST_F(InputLock, KeepsTheFileAndNamesFaults) {
  fs::create_directories(path_.parent_path());
  std::ofstream(path_) << "keep me";
  ASSERT_TRUE(lock_input(path_, 0ms));
  std::stringstream text;
  text << std::ifstream(path_).rdbuf();
  EXPECT_EQ(text.str(), "keep me");

  // A plain file stands where a folder is needed, so creating the folder fails silently and the
  // open reports the error, with the system's reason as its cause.
  std::ofstream(dir_ / "file") << "";
  auto refused = lock_input(dir_ / "file" / "input.lock", 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot open " + (dir_ / "file" / "input.lock").string());
  ASSERT_NE(refused.error().cause(), nullptr);
}

TEST(InputLockPath, IsInTheHomeFolderWhateverTheDataFolder) {
  const char* home = std::getenv("HOME");
  ::setenv("YARRO_WELLS_HOME", "/tmp/elsewhere", 1);
  // Same order of choice as the expected home: USERPROFILE, then HOME, then the root.
  const fs::path expected = fs::path(std::getenv("USERPROFILE") ? std::getenv("USERPROFILE") : home ? home : "/") /
                            ".yarro-wells" / "input.lock";
  EXPECT_EQ(input_lock_path(), expected);
  ::unsetenv("YARRO_WELLS_HOME");
}

}  // namespace
}  // namespace yw::daemon::computer
