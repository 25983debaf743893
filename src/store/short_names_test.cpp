/*
 * Checks word fitting and unique naming with tables of cases, each traced by its name so that a
 * failure says which row broke. The naming cases grow the taken list step by step, which forces
 * each fallback in turn.
 */
#include "store/short_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yw::notify::names {
namespace {

TEST(FitWords, KeepsTheLeadingWholeWordsWithinTheBudget) {
  struct Case {
    std::string_view name, text;
    std::size_t budget;
    std::string_view want;
  };
  // "abc def" needs 3 + 1 + 3 = 7 characters, so a budget of 6 keeps only "abc". The accented case
  // is 5 characters in 9 bytes and would fail if bytes were counted. Literals are split after \xA0
  // and \xFF because a following b or a would be read as another hex digit.
  const Case cases[] = {
      {"next word would pass", "Add dark mode to the settings page", 24, "Add dark mode to the"},
      {"exactly the budget", "abc def", 7, "abc def"},
      {"one short of two words", "abc def", 6, "abc"},
      {"first word too long", "abcdefghij klm", 9, ""},
      {"runs and ends of white space", "  one\t\n two\xE2\x80\x83three  ", 40, "one two three"},
      {"no-break space separates",
       "a\xC2\xA0"
       "b",
       3, "a b"},
      {"counts characters, not bytes", "\xC3\xA7\xC3\xA7\xC3\xA7 \xC4\x9F", 5,
       "\xC3\xA7\xC3\xA7\xC3\xA7 \xC4\x9F"},
      {"only white space", " \t ", 10, ""},
      {"zero budget", "a", 0, ""},
      {"invalid UTF-8 read as U+FFFD",
       "a\xFF"
       "b c",
       3,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_words(c.text, c.budget), c.want);
  }
}

TEST(UniqueShortName, AddsTheFolderThenANumberUntilFree) {
  // The cases hold views into this string, so it must outlive them.
  const std::string base = "Add dark mode to the settings page";
  struct Case {
    std::string_view name;
    std::string_view base, second;
    std::vector<std::string> taken;
    std::string_view want;
  };
  // " 2" takes only 2 characters, so the word "the", dropped for the folder, returns with the
  // number. The folder "abcdefghijklm" has 13 letters against a limit of 12 and adds no word. The
  // 26-letter base exceeds 24 and gives the empty name.
  const Case cases[] = {
      {"free", base, "web", {}, "Add dark mode to the"},
      {"taken: the folder, base cut to fit",
       base,
       "web",
       {"Add dark mode to the"},
       "Add dark mode to \xC2\xB7 web"},
      {"folder taken too: number",
       base,
       "web",
       {"Add dark mode to the", "Add dark mode to \xC2\xB7 web"},
       "Add dark mode to the 2"},
      {"numbers count up",
       base,
       "web",
       {"Add dark mode to the", "Add dark mode to \xC2\xB7 web", "Add dark mode to the 2"},
       "Add dark mode to the 3"},
      {"comparison is case-sensitive",
       base,
       "web",
       {"add dark mode to the"},
       "Add dark mode to the"},
      {"long folder word gives a bare suffix", "fix", "abcdefghijklm", {"fix"}, "fix \xC2\xB7 "},
      {"first word too long: empty name", "abcdefghijklmnopqrstuvwxyz", "web", {}, ""},
      {"empty base taken: the suffix would lead with a space",
       "abcdefghijklmnopqrstuvwxyz",
       "web",
       {""},
       " 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unique_short_name(c.base, c.second, c.taken), c.want);
  }
}

}  // namespace
}  // namespace yw::notify::names
