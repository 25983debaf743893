/*
 * Checks split against a table of texts, each with the words it should give, or none when the text
 * cannot be split. Raw string literals keep the quotes and backslashes of some rows as split sees
 * them.
 */
#include "daemon/trust/shell_words.hpp"

#include <gtest/gtest.h>

namespace yw::daemon::shell_words {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, SplitsAsAPosixShellQuotes) {
  struct Case {
    std::string_view name, text;
    // None is a failed split and differs from an empty list, which blank text gives.
    std::optional<Words> want;
  };
  // In the row with an open double quote the last quote is escaped, so it closes nothing.
  const Case cases[] = {
      {"blanks of any kind", "  a\tb\nc  ", Words{"a", "b", "c"}},
      {"single quotes keep everything", R"('a "b" \c $d')", Words{R"(a "b" \c $d)"}},
      {"double quotes keep a backslash before others", R"("a \"b\" \$c \d \\")", Words{R"(a "b" $c \d \)"}},
      {"pieces join into one word", R"(a'b'"c"\ d)", Words{"ab" "c d"}},
      {"empty quotes are a word", R"(x '' "")", Words{"x", "", ""}},
      {"a backslash line end joins", "ab\\\ncd", Words{"abcd"}},
      {"a comment starts a word", "make # all of it\nnext", Words{"make", "next"}},
      {"a hash inside a word", "a#b", Words{"a#b"}},
      {"nothing", "   ", Words{}},
      {"an open single quote", "echo 'oops", std::nullopt},
      {"an open double quote", "echo \"oops\\\"", std::nullopt},
      {"a lone backslash at the end", "echo \\", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.text), c.want);
  }
}

}  // namespace
}  // namespace yw::daemon::shell_words
