/*
 * Pins unified_diff down by exact output for small texts, by the length and ending of one
 * oversized diff, and by a property check on random texts. The property check applies each diff
 * back to the old text with apply, then compares its number of changed lines with the minimum
 * worked out by lcs. Both helpers take texts as lines cut by lines_of, which keeps the line feeds,
 * so a missing final one counts as a difference.
 */
#include "agent/unified_diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/json_helpers.hpp"

namespace yw::agent {
namespace {

TEST(UnifiedDiff, RendersHunksExactly) {
  struct Case {
    std::string_view name, old_text, new_text, want;
  };
  const Case cases[] = {
      {"equal texts give nothing, not even headers", "a\nb\n", "a\nb\n", ""},
      {"one changed line with context",
       "1\n2\n3\n4\n5\n6\n7\n", "1\n2\n3\nX\n5\n6\n7\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,7 +1,7 @@\n 1\n 2\n 3\n-4\n+X\n 5\n 6\n 7\n"},
      {"context is three lines", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nX\n6\n7\n8\n9\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"},
      {"last line without newline replaced", "a\nb", "a\nc",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
       "\\ No newline at end of file\n"},
      {"a newline added at the end", "a", "a\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
      {"insertion into an empty text names line 0", "", "x\ny\n", "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"everything removed", "x\n", "", "--- a/f.txt\n+++ b/f.txt\n@@ -1 +0,0 @@\n-x\n"},
      {"insertion at the top with context after it", "a\nb\nc\nd\ne\n", "N\na\nb\nc\nd\ne\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,4 @@\n+N\n a\n b\n c\n"},
      {"changes six equal lines apart share a hunk", "A\n1\n2\n3\n4\n5\n6\nB\n", "a\n1\n2\n3\n4\n5\n6\nb\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,8 +1,8 @@\n-A\n+a\n 1\n 2\n 3\n 4\n 5\n 6\n-B\n+b\n"},
      {"changes seven equal lines apart make two hunks", "A\n1\n2\n3\n4\n5\n6\n7\nB\n",
       "a\n1\n2\n3\n4\n5\n6\n7\nb\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,4 +1,4 @@\n-A\n+a\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-B\n+b\n"},
      {"line endings are part of the line", "a\r\nb\n", "a\nb\n",
       "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n-a\r\n+a\n b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unified_diff("f.txt", c.old_text, c.new_text), c.want);
  }
}

TEST(UnifiedDiff, AHugeDiffIsCutWithTheMarker) {
  std::string old_text, new_text;
  for (int i = 0; i < 20000; ++i) {
    old_text += "old line " + std::to_string(i) + "\n";
    new_text += "new line " + std::to_string(i) + "\n";
  }
  const std::string diff = unified_diff("big", old_text, new_text);
  // The marker counts towards the limit, so a cut text is exactly this long rather than longer by
  // the marker.
  EXPECT_EQ(diff.size(), kToolTextLimit);
  EXPECT_TRUE(diff.ends_with("\n\xE2\x80\xA6 [truncated]"));
}

// Applies a unified diff made by unified_diff to `old_lines`, checking that every context and
// removed line matches the old text.
std::vector<std::string> apply(const std::string& diff, const std::vector<std::string>& old_lines) {
  std::vector<std::string> out;
  std::size_t at = 0;  // next old line to copy
  std::size_t pos = 0;
  auto next_line = [&] {
    // Expects a line feed at or after pos, which holds while the diff is not cut.
    const std::size_t nl = diff.find('\n', pos);
    std::string line = diff.substr(pos, nl - pos);
    pos = nl + 1;
    return line;
  };
  if (diff.empty()) return old_lines;
  EXPECT_EQ(next_line(), "--- a/p");
  EXPECT_EQ(next_line(), "+++ b/p");
  while (pos < diff.size()) {
    std::string header = next_line();
    EXPECT_TRUE(header.starts_with("@@ -")) << header;
    std::size_t start = std::stoul(header.substr(4));
    std::size_t count = 1;
    const std::size_t comma = header.find(',');
    const std::size_t plus = header.find(" +");
    // The comma belongs to the old range only when it stands before " +". In "@@ -1 +1,2 @@" it
    // comes later, so the count stays 1.
    if (comma < plus) count = std::stoul(header.substr(comma + 1));
    // A start of 6 with a count above zero means index 5. An empty range names the line before it,
    // so "-0,0" gives index 0 without subtracting.
    const std::size_t first = count == 0 ? start : start - 1;
    while (at < first) out.push_back(old_lines[at++]);
    // Body lines begin with an operation character, so an '@' in the first column can only open
    // the next hunk.
    while (pos < diff.size() && diff[pos] != '@') {
      std::string line = next_line();
      const char op = line[0];
      std::string body = line.substr(1);
      constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";
      // The marker belongs to the line just read, whose line feed was added for display and must
      // stay out of the body.
      if (diff.compare(pos, kNoNewline.size(), kNoNewline) == 0) {
        pos += kNoNewline.size();
      } else {
        body += '\n';
      }
      if (op == '+') {
        out.push_back(body);
      } else {
        EXPECT_LT(at, old_lines.size());
        // EXPECT_LT reports a failure but carries on, so the index needs its own guard.
        if (at < old_lines.size()) {
          EXPECT_EQ(old_lines[at], body);
        }
        if (op == ' ') out.push_back(body);
        ++at;
      }
    }
  }
  while (at < old_lines.size()) out.push_back(old_lines[at++]);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::size_t lcs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // t[i][j] is the longest common subsequence of a from i and b from j. The extra row and column
  // stay zero for the empty tails, and filling from the end has each needed cell ready.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  return t[0][0];
}

// Random texts over a few distinct lines: every diff must turn the old text into the new one
// and change no more lines than a shortest edit script does.
TEST(UnifiedDiff, RandomDiffsApplyAndAreShortest) {
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    auto make = [&] {
      std::string text;
      const int n = static_cast<int>(rng() % 25);
      // Three distinct lines give many repeats, and so many equally short scripts to choose from.
      for (int i = 0; i < n; ++i) text += std::string(1, static_cast<char>('a' + rng() % 3)) + "\n";
      if (!text.empty() && rng() % 4 == 0) text.pop_back();
      return text;
    };
    const std::string old_text = make(), new_text = make();
    SCOPED_TRACE(::testing::Message() << "old:\n" << old_text << "\nnew:\n" << new_text);
    const std::string diff = unified_diff("p", old_text, new_text);
    const auto a = lines_of(old_text), b = lines_of(new_text);
    EXPECT_EQ(apply(diff, a), b);
    std::size_t changed = 0;
    for (const std::string& line : lines_of(diff))
      if ((line[0] == '+' || line[0] == '-') && !line.starts_with("+++ ") && !line.starts_with("--- ")) ++changed;
    // A shortest script keeps the common lines and changes the rest: old a, b and new b give 2 + 1
    // - 2 * 1 = 1.
    EXPECT_EQ(changed, a.size() + b.size() - 2 * lcs(a, b));
  }
}

}  // namespace
}  // namespace yw::agent
