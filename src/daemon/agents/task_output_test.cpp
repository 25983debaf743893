/*
 * Checks clean against a table of raw and expected strings, and read_tail against real files,
 * folders, links and pipes in a temporary directory. Each call gets the same kNow, so the ended
 * flag depends on the task's fields and not on the wall clock. read_tail is called directly and
 * blocks the test.
 */
#include "daemon/agents/task_output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/test_support.hpp"

namespace yw::daemon::agents::task_output {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(TaskOutput, CleansControlSequences) {
  // Some literals are split in two because a hex escape takes every hex digit after it: "\x07b"
  // would be one escape, not a bell and the letter b.
  struct Case {
    std::string_view raw;
    std::string_view clean;
  } cases[] = {
      {"\x1b[31mred\x1b[0m\tok\r\n", "red\tok\r\n"},
      {"a\x1b]0;title\x07" "b", "ab"},
      {"a\x1b]0;title\x1b\\b", "ab"},
      {"a\x1b(Bb", "ab"},
      {"a\x1b" "7b\x01\x7f", "ab"},
      {"end\x1b", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.raw), c.clean) << c.raw;
}

TEST(TaskOutput, ReadsTheTailOfARegularFileOnly) {
  platform::testing::TempDir dir;
  const fs::path big = dir.path() / "big.log";
  {
    std::ofstream out(big);
    out << "\xC3\xA9";  // a two-byte character the tail may cut into
    out << std::string(1'000'000, 'x') << "THE END";
  }
  TaskWithOutput task{.task = {.id = "t", .kind = "shell", .description = "d", .status = "running"}, .output_file = big};
  auto reply = read_tail(task, std::nullopt, kNow);
  ASSERT_TRUE(reply) << reply.error().full();
  EXPECT_EQ(reply->text.size(), kLimit);
  EXPECT_TRUE(reply->text.ends_with("THE END"));
  EXPECT_TRUE(reply->truncated);
  EXPECT_FALSE(reply->ended);
  // A larger request is cut to kLimit, and the zero below is honoured as zero, not taken as unset.
  EXPECT_EQ(read_tail(task, 100000, kNow)->text.size(), kLimit) << "at most 8192 bytes";
  EXPECT_EQ(read_tail(task, 0, kNow)->text, "");

  // A tail that starts inside a character starts at the next whole one.
  const fs::path cut = dir.path() / "cut.log";
  // The file has 2 + 8192 + 4096 - 1 = 12289 bytes, one more than kLimit + kSlack, so a window of
  // that size starts on the second byte of the character.
  std::ofstream(cut) << "\xC3\xA9" + std::string(kLimit + kSlack - 1, 'y');
  task.output_file = cut;
  reply = read_tail(task, std::nullopt, kNow);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, std::string(reply->text.size(), 'y'));

  // A missing file gives the summary; a directory, a link or a FIFO is refused without hanging.
  task.task.summary = "finished";
  task.output_file = dir.path() / "missing";
  EXPECT_EQ(read_tail(task, std::nullopt, kNow)->text, "finished");
  task.output_file = dir.path();
  EXPECT_EQ(read_tail(task, std::nullopt, kNow).error().message(), "task output is not a regular file");
  const fs::path fifo = dir.path() / "fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and here none does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  task.output_file = fifo;
  EXPECT_EQ(read_tail(task, std::nullopt, kNow).error().message(), "task output is not a regular file");
  fs::create_symlink(big, dir.path() / "link");
  task.output_file = dir.path() / "link";
  EXPECT_FALSE(read_tail(task, std::nullopt, kNow));
}

// No output file is set, so the flag comes from the status, end time and summary. An end 10 s ago
// is below kEndedAfterMs and 31 s is above it; a summary ends a completed task at once, but not a
// running one.
TEST(TaskOutput, EndedFlag) {
  struct Case {
    std::optional<std::int64_t> ended_ago;
    std::optional<std::string> status;
    std::optional<std::string> summary;
    bool ended;
  } cases[] = {
      {10'000, "completed", std::nullopt, false}, {31'000, "completed", std::nullopt, true},
      {10'000, "completed", "ok", true},          {std::nullopt, "running", "ok", false},
      {std::nullopt, "unknown", "ok", true},      {std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TaskWithOutput task{.task = {.id = "t", .kind = "shell", .description = "d"}};
    task.task.status = c.status;
    task.task.summary = c.summary;
    if (c.ended_ago) task.task.ended_at = kNow - *c.ended_ago;
    EXPECT_EQ(read_tail(task, std::nullopt, kNow)->ended, c.ended);
  }
}

}  // namespace
}  // namespace yw::daemon::agents::task_output
