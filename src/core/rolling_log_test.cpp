/*
 * Runs the rolling log against real files in a temporary folder, with budgets small enough to work
 * out each expected file by hand. The fixture fixes the log's path, plants files, opens the log
 * through open_daemon_log and compares what is read back from disk. The tests cover splitting and
 * shifting, cutting at open, file modes and failures, several of which are provoked by a folder
 * standing where a file is expected.
 */
#include "core/rolling_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/temp_dir.hpp"

namespace yw::logging {
namespace {
namespace fs = std::filesystem;

class RollingLogTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = dir_ / "daemon.log"; }

  fs::path rolled(unsigned n) const { return rolled_path(log_, n); }

  // A missing file reads as an empty string, just like an empty one, so existence needs its own
  // check.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Distinct bytes, so a misplaced slice shows.
  static std::string pattern_of(std::size_t n) {
    // 7 and 75 share no factor, so the pattern repeats only after 75 bytes, and slices starting at
    // 0, 100 and 200 begin with different characters (steps 0, 25 and 50).
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + (i * 7) % 75);
    return s;
  }

  RollingLog open(std::uint64_t budget, unsigned retention) {
    auto log = open_daemon_log(log_, budget, retention);
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().full());
    return std::move(*log);
  }

  yw::testing::TempDir dir_;
  fs::path log_;
};

TEST_F(RollingLogTest, NamesRolledFilesAfterTheExtension) {
  EXPECT_EQ(rolled(1).filename(), "daemon.log.1");
  EXPECT_EQ(rolled(2).filename(), "daemon.log.2");
}

TEST_F(RollingLogTest, SplitsAWriteAcrossFilesAtTheBudget) {
  RollingLog log = open(100, 2);
  // The write fills 100 bytes, rolls, fills 100 more, rolls again and leaves 50, so the first
  // slice has moved up twice.
  const std::string bytes = pattern_of(250);
  ASSERT_TRUE(log.write_all(bytes).has_value());
  EXPECT_EQ(read(rolled(2)), bytes.substr(0, 100));
  EXPECT_EQ(read(rolled(1)), bytes.substr(100, 100));
  EXPECT_EQ(read(log_), bytes.substr(200));
  EXPECT_EQ(log.size(), 50u);
  EXPECT_FALSE(fs::exists(rolled(3)));
}

TEST_F(RollingLogTest, RollsOnlyWhenTheNextByteComesAndDropsTheOldest) {
  RollingLog log = open(10, 2);
  ASSERT_TRUE(log.write_all(std::string(10, 'A')).has_value());
  EXPECT_FALSE(fs::exists(rolled(1))) << "a full file waits for the next write";

  ASSERT_TRUE(log.write_all(std::string(10, 'B')).has_value());  // first roll: nothing deleted
  EXPECT_EQ(read(rolled(1)), std::string(10, 'A'));
  EXPECT_FALSE(fs::exists(rolled(2)));

  ASSERT_TRUE(log.write_all(std::string(10, 'C')).has_value());  // second: 1 moves to 2 first
  EXPECT_EQ(read(rolled(2)), std::string(10, 'A'));
  EXPECT_EQ(read(rolled(1)), std::string(10, 'B'));

  ASSERT_TRUE(log.write_all("DDDD").has_value());  // third: the old 2 is deleted first
  EXPECT_EQ(read(rolled(2)), std::string(10, 'B'));
  EXPECT_EQ(read(rolled(1)), std::string(10, 'C'));
  EXPECT_EQ(read(log_), "DDDD");
  EXPECT_FALSE(fs::exists(rolled(3)));
}

// Under the usual umask too, and also for files an earlier version left readable to others.
TEST_F(RollingLogTest, EveryFileIsTheOwnersAlone) {
  // The mask is process-wide, so the old value is put back below. 022 lets read bits for group and
  // others through, so only the mode given to open keeps them out.
  const mode_t old_mask = ::umask(022);
  {
    // 35 bytes at budget 10 make three rolls and leave 5 bytes in the current file, so all four
    // names exist. The block closes this log before its file is overwritten.
    RollingLog log = open(10, 3);
    ASSERT_TRUE(log.write_all(std::string(35, 'x')).has_value());
  }
  put(log_, std::string(30, 'y'));  // over budget: cut at the next open
  fs::permissions(log_, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  open(10, 3);
  ::umask(old_mask);
  for (const auto& file : {log_, rolled(1), rolled(2), rolled(3)}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

TEST_F(RollingLogTest, AppendsToAnExistingFileAndRollsFromThere) {
  // 9 of the 12 bytes are used, so "new" ends this file and the remaining 6 bytes start the next.
  put(log_, "old line\n");
  RollingLog log = open(12, 1);
  EXPECT_EQ(log.size(), 9u);
  ASSERT_TRUE(log.write_all("new\nmore\n").has_value());
  EXPECT_EQ(read(rolled(1)), "old line\nnew");
  EXPECT_EQ(read(log_), "\nmore\n");
}

TEST_F(RollingLogTest, CutsOverBudgetFilesAtOpenToTheirNewestBytes) {
  // `one` has 251 bytes with its x last, so keeping the wrong end would show.
  const std::string current = pattern_of(300), one = pattern_of(250) + "x", two(100, 'k');
  const std::string beyond = pattern_of(500);
  put(log_, current);
  put(rolled(1), one);
  put(rolled(2), two);     // exactly the budget: left alone
  put(rolled(3), beyond);  // beyond the retention: not ours to touch
  put(fs::path(log_) += ".trim", "left by a run that died mid-cut");

  RollingLog log = open(100, 2);
  EXPECT_EQ(read(log_), current.substr(200));
  EXPECT_EQ(read(rolled(1)), one.substr(one.size() - 100));
  EXPECT_EQ(read(rolled(2)), two);
  EXPECT_EQ(read(rolled(3)), beyond);
  EXPECT_FALSE(fs::exists(fs::path(log_) += ".trim"));
  EXPECT_EQ(log.size(), 100u);

  // With retention 2 this roll also deletes the file of k's and moves the cut `one` to number 2.
  ASSERT_TRUE(log.write_all("z").has_value());  // full at open: the first byte rolls
  EXPECT_EQ(read(rolled(1)), current.substr(200));
  EXPECT_EQ(read(log_), "z");
}

TEST_F(RollingLogTest, ACutThatFailsLeavesTheFileWhole) {
  const std::string current = pattern_of(300);
  put(log_, current);
  // The cut's temporary file cannot be made: a folder holding a file sits in its place.
  const fs::path temp = fs::path(log_) += ".trim";
  // Opening a folder for writing fails before anything is renamed, so the log keeps its 300 bytes.
  fs::create_directory(temp);
  put(temp / "held", "x");
  auto log = open_daemon_log(log_, 100, 2);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().full(), "Is a directory");
  EXPECT_EQ(read(log_), current);
}

TEST_F(RollingLogTest, RefusesZeroBudgetOrRetentionWithoutCreatingAFile) {
  for (auto [budget, retention] : {std::pair<std::uint64_t, unsigned>{0, 2}, {100, 0}, {0, 0}}) {
    auto log = open_daemon_log(log_, budget, retention);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().message(), "log budget and retention must be positive");
  }
  EXPECT_FALSE(fs::exists(log_));
}

// A log file that cannot be opened or made fails with the system's error as it gives it.
TEST_F(RollingLogTest, AFileThatCannotBeOpenedGivesTheSystemsError) {
  // The size reported for a folder depends on the file system. Above 100 bytes, the cut's read
  // reports the error; otherwise the open for appending does. Both give the same message.
  fs::create_directory(dir_ / "folder.log");
  const struct {
    fs::path file;
    std::string_view message;
  } cases[] = {
      {dir_ / "missing" / "daemon.log", "No such file or directory"},
      {dir_ / "folder.log", "Is a directory"},
  };
  for (const auto& c : cases) {
    auto log = open_daemon_log(c.file, 100, 2);
    ASSERT_FALSE(log.has_value()) << c.file;
    EXPECT_EQ(log.error().full(), c.message) << c.file;
  }
}

TEST_F(RollingLogTest, AFailedRollLosesOnlyThatLineAndTheNextWriteRollsAgain) {
  RollingLog log = open(10, 2);
  ASSERT_TRUE(log.write_all("0123456789").has_value());
  ASSERT_TRUE(log.write_all("abcdefghij").has_value());
  // An oldest file that cannot be deleted (a folder holding a file) blocks the roll.
  fs::remove(rolled(2));
  // The roll stops at this deletion, before any rename, so the current file and number 1 keep
  // their content.
  fs::create_directory(rolled(2));
  put(rolled(2) / "held", "x");

  // size_ stays at 10 after the first failure, so the second line tries the roll again and gets
  // the same system error.
  for (std::string_view line : {"lost one", "lost two"}) {
    auto written = log.write_all(line);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().full(), "Is a directory");
  }
  EXPECT_EQ(read(log_), "abcdefghij");

  fs::remove_all(rolled(2));
  ASSERT_TRUE(log.write_all("kept").has_value());
  EXPECT_EQ(read(rolled(2)), "0123456789");
  EXPECT_EQ(read(rolled(1)), "abcdefghij");
  EXPECT_EQ(read(log_), "kept");
}

TEST_F(RollingLogTest, AMissingFirstRolledFileIsNoErrorDuringARoll) {
  // "abcde" fills the file; the roll then deletes number 2, passes over the absent number 1 and
  // moves the current file there.
  RollingLog log = open(5, 2);
  put(rolled(2), "older");
  ASSERT_TRUE(log.write_all("abcdefg").has_value());
  EXPECT_FALSE(fs::exists(rolled(2))) << "the oldest goes even when nothing moves up";
  EXPECT_EQ(read(rolled(1)), "abcde");
  EXPECT_EQ(read(log_), "fg");
}

}  // namespace
}  // namespace yw::logging
