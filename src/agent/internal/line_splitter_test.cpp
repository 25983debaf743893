#include "agent/internal/line_splitter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace yw::agent::internal {
namespace {

// Feeds `chunks` one by one, taking every line that is complete, then ends the stream.
std::vector<std::string> split_all(LineSplitter splitter, const std::vector<std::string>& chunks,
                                   std::string* error) {
  std::vector<std::string> lines;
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
  const std::string mib(1 << 20, 'x');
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

}  // namespace
}  // namespace yw::agent::internal
