/*
 * Exercises the shared text routines with small tables, choosing inputs at a limit and just past
 * it, and near misses for the exclusions. Several inputs use characters of more than one byte, so
 * a routine that counted bytes would fail. The table loops set a trace, because their cases share
 * one assertion and the line number alone would not tell which one failed.
 */
#include "daemon/routines.hpp"

#include <gtest/gtest.h>

namespace yw {
namespace {

TEST(ClipMessage, KeepsUpTo4000CharactersAndCutsTheMiddleBeyond) {
  // "é" is two bytes: the limits count characters.
  std::string exact;
  // This makes 4000 characters in 8000 bytes. The white space put around them must be trimmed
  // before counting, or the text would be cut.
  for (int i = 0; i < 4000; ++i) exact += "\u00e9";
  EXPECT_EQ(handoff::clip_message("  \n" + exact + "\t "), exact);

  std::string head(2000, 'h'), tail(2000, 't');
  // One character too many: the two halves of 2000 are kept and only the "é" between them gives
  // way to the marker.
  std::string longer = head + "\u00e9" + tail;  // 4001 characters
  EXPECT_EQ(handoff::clip_message(longer), head + " [\u2026] " + tail);
}

TEST(NonemptyLines, SplitsTrimsAndDropsEmptyLines) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  // The long case mixes both line endings, a line holding only a no-break space, which counts as
  // white space, and a lone carriage return at the very end.
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"  a \r\n\r\n\tb\n \u00a0\nc\r", {"a", "b", "c"}},
      {"x\n\n\n", {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::nonempty_lines(c.text), c.want);
  }
}

TEST(ClipText, CollapsesWhiteSpaceAndEndsCutTextsWithAnEllipsis) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string want;
  };
  // The ellipsis is part of the limit: at 6, "abcdefg" keeps five letters. The last row is eight
  // bytes but four characters, so at 3 it keeps two.
  const Case cases[] = {
      {"  a \n\t b  ", 10, "a b"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(computer::clip_text(c.text, c.limit), c.want);
  }
  EXPECT_EQ(computer::quote_text("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
}

TEST(WindowTitles, HidesOwnAndPrivacyWindowsAndStopsAtTheMaximum) {
  struct Case {
    std::string_view name;
    std::string app;
    std::vector<std::string> titles;
    std::size_t max;
    std::vector<std::string> want;
  };
  // Titles that only mention the app's name, or run on from it without a separator, stay visible.
  // Of the ten titles with a maximum of 8, the first is hidden and "9" no longer fits. In the last
  // row 79 letters and the ellipsis make 80, with the quotes outside the count.
  const Case cases[] = {
      {"own windows",
       "Chrome",
       {"  YARRO WELLS \u2014 Panel", "Yarro Wells", "yarro wells - x", "Notes about Yarro Wells", "Yarro Wellsish"},
       8,
       {"\"Notes about Yarro Wells\"", "\"Yarro Wellsish\""}},
      {"privacy pages of system settings",
       " /System/Applications/System Settings.app/ ",
       {"Privacy & Security", "Gizlilik ve G\u00fcvenlik", "Wi-Fi"},
       8,
       {"\"Wi-Fi\""}},
      {"privacy text in another app", "Safari", {"Privacy & Security tips"}, 8, {"\"Privacy & Security tips\""}},
      {"skipped windows do not count",
       "App",
       {"Yarro Wells", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
       8,
       {"\"1\"", "\"2\"", "\"3\"", "\"4\"", "\"5\"", "\"6\"", "\"7\"", "\"8\""}},
      {"clipped to 80 and quoted", "App", {std::string(81, 'x') + "\""}, 8, {"\"" + std::string(79, 'x') + "\u2026\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(computer::window_titles(c.app, c.titles, c.max), c.want);
  }
}

TEST(QuotedTexts, SkipsEmptyTextsAndClipsTo60) {
  // The empty text uses none of the three places, so "c" still gets in and "d" does not. The 61
  // letters become 59 and an ellipsis.
  std::vector<std::string> texts = {"", "a\"b", std::string(61, 'y'), "c", "d"};
  EXPECT_EQ(computer::quoted_texts(texts, 3),
            (std::vector<std::string>{"\"a\\\"b\"", "\"" + std::string(59, 'y') + "\u2026\"", "\"c\""}));
}

TEST(KeepReadOnlyTools, KeepsOnlyTheLookingToolsInOrder) {
  using json::Array;
  using json::Object;
  // The entries to be dropped include a number as the name, a bare string instead of an object, an
  // object with only a title, and a name differing in case.
  Array tools = {Object{{"name", "click"}},      Object{{"name", "snapshot"}}, Object{{"name", 5}},
                 "apps",                          Object{{"title", "apps"}},    Object{{"name", "screenshot"}},
                 Object{{"name", "Apps"}},        Object{{"name", "apps"}}};
  computer::mcp::keep_read_only_tools(tools);
  EXPECT_EQ(tools, (Array{Object{{"name", "snapshot"}}, Object{{"name", "screenshot"}}, Object{{"name", "apps"}}}));

  Array none = {Object{{"name", "type"}}, Object{{"name", "key"}}};
  computer::mcp::keep_read_only_tools(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace yw
