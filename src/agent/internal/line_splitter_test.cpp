/*
 * Checks how a byte stream is cut into lines and how much memory is held while doing so. Tables of
 * chunks are fed to a refusing or a cutting splitter, and both the lines and the error that ended
 * the run are compared. Further tests watch the splitter's buffer capacity after long and ordinary
 * lines. The last one reads a real child process and compares the allocated bytes of the whole
 * test process before and after a long line.
 */
#include "agent/internal/line_splitter.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "agent/process.hpp"
#include "agent/provider_test_support.hpp"
#include "platform/test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace yw::agent::internal {
namespace {

using namespace std::chrono_literals;

// The bytes the process holds allocated now.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer puts its own allocator in place of malloc, so the C library's counters would
  // miss these allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  // Large blocks are mapped on their own and counted apart from the heap, so a long line's buffer
  // shows up only in the sum.
  return info.uordblks + info.hblkhd;
#endif
}

// Feeds `chunks` one by one, taking every line that is complete, then ends the stream.
std::vector<std::string> split_all(LineSplitter splitter, const std::vector<std::string>& chunks,
                                   std::string* error) {
  std::vector<std::string> lines;
  // True means that no further line is ready yet; false means that the splitter refused one and
  // the run is over.
  auto drain = [&](bool at_end) {
    for (;;) {
      auto line = splitter.take(at_end);
      if (!line) {
        *error = line.error().message();
        return false;
      }
      if (!*line) return true;
      lines.push_back(**line);
    }
  };
  for (const auto& chunk : chunks) {
    splitter.append(chunk);
    // Lines taken before the error are still returned, so a case can expect both, such as "ab" and
    // then the refusal.
    if (!drain(false)) return lines;
  }
  drain(true);
  return lines;
}

TEST(LineSplitter, SplitsLinesAndRefusesOversizeAndBadText) {
  struct Case {
    std::string_view name;
    std::size_t cap;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    std::string error;
  };
  const Case cases[] = {
      {"endings, and a last line without one", 100, {"a\nb\r\nc"}, {"a", "b", "c"}, ""},
      {"empty lines stay, no extra line at the end", 100, {"\n\r\n"}, {"", ""}, ""},
      {"a lone carriage return is text", 100, {"a\rb\n"}, {"a\rb"}, ""},
      {"a line across chunks", 100, {"ab", "c", "d\ne", "f\n"}, {"abcd", "ef"}, ""},
      {"a line of exactly the cap", 4, {"abcd\r\n"}, {"abcd"}, ""},
      {"one byte over the cap, ended", 4, {"abcde\n"}, {}, "agent output line is longer than 4 bytes"},
      {"over the cap before its end arrives", 4, {"ab\nabc", "de"}, {"ab"},
       "agent output line is longer than 4 bytes"},
      {"the cap in MiB", 1 << 20, {std::string((1 << 20) + 1, 'x')}, {},
       "agent output line is longer than 1 MiB"},
      {"bytes that are not UTF-8", 100, {"ok\n\xff\xfe\n"}, {"ok"}, "agent output is not valid UTF-8"},
      {"a character split across chunks", 100, {"\xc3", "\xa9\n"}, {"\xc3\xa9"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(split_all(LineSplitter(c.cap), c.chunks, &error), c.want);
    EXPECT_EQ(error, c.error);
  }
}

TEST(LineSplitter, CuttingKeepsTheHeadOfALongLineAndNotesTheCut) {
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    std::string error;
  };
  // The line across chunks has 2 + 2 * 1048576 + 2 bytes; with 4 of them shown, 2097152 are cut.
  const std::string mib(1 << 20, 'x');
  // In the case between characters the line has 7 bytes, and a cut after 4 would split the first
  // two-byte character. So 3 bytes are shown and 4 counted as cut.
  const Case cases[] = {
      {"short lines whole, a line of exactly the kept size too", {"ab\nabcd\r\n"}, {"ab", "abcd"}, ""},
      {"one byte over", {"abcde\n"}, {"abcd\xE2\x80\xA6 [1 bytes cut]"}, ""},
      {"cut across many chunks, the next line whole", {"ab", mib, mib, "cd\r\nnext\n"},
       {"abxx\xE2\x80\xA6 [" + std::to_string(2 * mib.size()) + " bytes cut]", "next"}, ""},
      {"an unended last line", {"abcdefg"}, {"abcd\xE2\x80\xA6 [3 bytes cut]"}, ""},
      {"the cut falls between characters", {"abc\xc3\xa9\xc3\xa9\n"}, {"abc\xE2\x80\xA6 [4 bytes cut]"}, ""},
      {"bytes that are not UTF-8 in the kept part", {"\xff\xfe\xfd\xfc\xfb\n"}, {}, "agent output is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(split_all(LineSplitter::cutting(4), c.chunks, &error), c.want);
    EXPECT_EQ(error, c.error);
  }
}

TEST(LineSplitter, GivesBackTheRoomOfALongLineOnceItIsTaken) {
  const std::string chunk(256 << 10, 'x');
  struct Case {
    std::string_view name;
    std::size_t long_chunks;  // the long line, fed chunk by chunk
    std::string after;        // what comes with the long line's end
    std::string rest;         // the end of the next line, fed after the long line is taken
    std::vector<std::string> want;
  };
  // One byte over 4 MiB on purpose. The 8 MiB line fills a buffer that doubles to 16 MiB when this
  // rest arrives, and a rest above a quarter of the room is not copied. The room is therefore
  // given back only after the second line is taken.
  const std::string big_rest((4 << 20) + 1, 'y');
  const Case cases[] = {
      {"a long line alone", 32, "\n", "", {}},
      {"a long line and the start of the next", 32, "\nab", "c\n", {"abc"}},
      {"a long line and most of a long next one", 32, "\n" + big_rest, "z\n", {big_rest + "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter(64 << 20);
    for (std::size_t i = 0; i < c.long_chunks; ++i) {
      splitter.append(chunk);
      // No newline has come yet, so each call has to report that no line is complete.
      ASSERT_FALSE(*splitter.take(false));
    }
    splitter.append(c.after);
    auto line = splitter.take(false);
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->size(), c.long_chunks * chunk.size());
    line->reset();
    splitter.append(c.rest);
    std::vector<std::string> lines;
    // Ends the stream, but a case with nothing left over must still yield no extra line.
    for (auto next = splitter.take(true); next && *next; next = splitter.take(true)) lines.push_back(std::move(**next));
    EXPECT_EQ(lines, c.want);
    EXPECT_LE(splitter.held_bytes(), LineSplitter::kRoomKept);
  }
}

TEST(LineSplitter, OrdinaryLinesKeepTheirRoom) {
  std::string chunk;
  while (chunk.size() < (256 << 10)) chunk += "{\"method\":\"item/agentMessage/delta\"}\n";
  // The chunk holds only whole lines, so each round empties the buffer, and its size stays below
  // the room that may be kept.
  LineSplitter splitter(64 << 20);
  std::size_t room = 0;
  for (int round = 0; round < 8; ++round) {
    splitter.append(chunk);
    for (auto line = splitter.take(false); line && *line; line = splitter.take(false)) {
    }
    // The first round sets the measure; a later change would mean that the buffer was freed or
    // grown again for ordinary lines.
    if (round == 0) room = splitter.held_bytes();
    EXPECT_EQ(splitter.held_bytes(), room) << "round " << round;
  }
  // Without this, a buffer given back after every round would pass as well, being equally small
  // each time.
  EXPECT_GE(room, chunk.size());
}

// A program that wrote one long line and then waits: what the service holds for it falls back
// once the line is read, not only when the program ends.
TEST(AgentOutput, HoldsNoLongLineWhileTheProgramWaits) {
  boost::asio::io_context io;
  platform::testing::TempDir dir;
  constexpr std::size_t kLine = 24 << 20;
  // The long sleep keeps the program alive during the second measurement, so memory freed at its
  // exit cannot hide what is held.
  const std::string script = "flood " + std::to_string(kLine) + "\nsend ok\nsleep 300";
  platform::Environment env{{"PATH", "/usr/bin:/bin"}, {"FAKE_AGENT_SCRIPT", script}};
  auto spawned = process::spawn(io.get_executor(), YW_FAKE_AGENT, {}, dir.path(), env);
  ASSERT_TRUE(spawned) << spawned.error().full();
  // Measured after the spawn, so that what the process object itself needs is in both figures.
  const std::size_t before = allocated_bytes();
  {
    // The line lives only in this block; otherwise the test's own 24 MiB copy would be counted as
    // held.
    auto line = agent::testing::run_within(io, 30s, spawned->output.next_line());
    ASSERT_TRUE(line && *line && **line);
    EXPECT_EQ((**line)->size(), kLine);
  }
  auto next = agent::testing::run_within(io, 30s, spawned->output.next_line());
  ASSERT_TRUE(next && *next && **next);
  EXPECT_EQ(***next, "ok");
  const std::size_t after = allocated_bytes();
  // The 4 MiB of slack covers small allocations along the way, yet is far less than the 24 MiB a
  // kept line would add.
  EXPECT_LT(after, before + (4 << 20)) << "held " << (after - before) << " bytes more than before the line";
  agent::testing::run_within(io, 30s, spawned->process->kill());
}

}  // namespace
}  // namespace yw::agent::internal
