#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace yw {
namespace {

using namespace std::string_literals;

TEST(Utf8, ValidityAndRepair) {
  struct Case {
    std::string_view name;
    std::string text;
    bool valid;
    std::string repaired;
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii and multi-byte", "a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80", true,
       "a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", false, "a\xEF\xBF\xBDz"},
      {"overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut at the end", "ok\xE2\x80", false, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nul is valid", "a\0b"s, true, "a\0b"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(text::to_valid_utf8(c.text), c.repaired);
  }
}

TEST(Utf8, CountsAndCutsByScalar) {
  const std::string s = "a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80z";  // a é … 😀 z: 11 bytes
  EXPECT_EQ(text::count_scalars(s), 5u);
  EXPECT_EQ(text::count_scalars(""), 0u);
  EXPECT_EQ(text::first_scalars(s, 0), "");
  EXPECT_EQ(text::first_scalars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(text::first_scalars(s, 4), "a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80");
  EXPECT_EQ(text::first_scalars(s, 99), s);

  struct Case {
    std::size_t index, floor;
  };
  // Boundaries of s: 0 1 3 6 10 11.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {7, 6}, {9, 6},
                        {10, 10}, {11, 11}, {500, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(text::floor_char_boundary(s, c.index), c.floor);
    EXPECT_EQ(text::cut_at_boundary(s, c.index), s.substr(0, c.floor));
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"ascii", " \t\r\nabc \n", "abc"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x y\xE2\x80\xAF", "x y"},
      {"next line and line separator", "\xC2\x85\xE2\x80\xA8k\xE2\x80\xA9", "k"},
      {"zero width space is not white space", "\xE2\x80\x8B" "k", "\xE2\x80\x8B" "k"},
      {"only white space", " \xE2\x80\x83 ", ""},
      {"invalid bytes stay", "\xFF a \xFF", "\xFF a \xFF"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim(c.text), c.want);
  }
}

TEST(Text, RemovesControlsAndLowersAscii) {
  EXPECT_EQ(text::remove_controls("a\x01\tb\x7F" "c\xC2\x85\xC2\x9F" "d\xC2\xA0" "e"),
            "abcd\xC2\xA0" "e");
  EXPECT_EQ(text::remove_controls("\n\r\x1F"), "");
  EXPECT_EQ(text::ascii_lowercase("AbZ-\xC3\x89"), "abz-\xC3\x89");
}

TEST(TruncateText, CutsAtCharacterBoundaryWithMarker) {
  const std::string marker(timeline::kTruncatedMarker);
  ASSERT_EQ(marker.size(), 16u);
  const std::string three = "\xE2\x82\xAC";  // €, three bytes
  std::string ten_euros;
  for (int i = 0; i < 10; ++i) ten_euros += three;
  const std::string marked_40 = std::string(40, 'x') + marker;

  struct Case {
    std::string_view name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"length equals limit", "abcdef", 6, "abcdef"},
      {"one byte over", "abcdefg", 6, marker},
      {"empty at zero", "", 0, ""},
      {"empty at any limit", "", 100, ""},
      {"limit 16 leaves marker alone", std::string(17, 'a'), 16, marker},
      {"limit below 16", "abc", 2, marker},
      {"limit zero", "a", 0, marker},
      {"limit 17 and 18 ascii bytes", "abcdefghijklmnopqr", 17, "a" + marker},
      {"budget inside a character", "ab" + three + "cdefghijklmnopqrstuv", 19, "ab" + marker},
      {"first character beyond budget", three + std::string(20, 'z'), 17, marker},
      {"already cut text is cut again", marked_40, 30, std::string(14, 'x') + marker},
      {"limit counts bytes", ten_euros, 20, three + marker},
      {"long limit keeps whole characters", ten_euros, 29, three + three + three + three + marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = timeline::truncate_text(c.text, c.limit);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(text::is_valid_utf8(got));
    if (c.limit >= 16) {
      EXPECT_LE(got.size(), c.limit);
    }
  }
}

}  // namespace
}  // namespace yw
