/*
 * Checks the text rules for notifications against exact input and output strings, so a changed cut
 * or trim shows up as a differing character. Lengths are compared in Unicode scalar values through
 * one counting helper, since the ellipsis and the Turkish letters take several bytes. The tests do
 * not build on one another, but the clock test sets the time zone for the whole process.
 */
#include "daemon/notify/format.hpp"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstdlib>
#include <limits>

#include "core/text.hpp"
#include "daemon/notify/texts.hpp"

namespace yw::daemon::notify::format {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

std::size_t chars(std::string_view text) { return yw::text::count_scalars(text); }

TEST(NotifyFormat, CoreWhiteSpaceIsUnicodes) {
  // The store's word cutting uses the core table; the notification texts use ICU.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values, so neither table is asked about them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ASSERT_EQ(yw::text::is_whitespace(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(NotifyFormat, FirstLineSentenceAndMarkdown) {
  EXPECT_EQ(first_line("\n  \r\n\t hello world \r\nnext"), "hello world");
  EXPECT_EQ(first_line(" \n\u3000\n"), "");
  EXPECT_EQ(strip_markdown("See [the docs](https://x.example/a_b) and **bold** `code`  here"),
            "See the docs and bold code here");
  EXPECT_EQ(strip_markdown("# Title_with_marks"), "Titlewithmarks");
  EXPECT_EQ(strip_markdown("a (b) [c] (d)"), "a (b) c (d)");  // only "](" starts a target
  EXPECT_EQ(first_sentence("\n**Done.** Tests pass.\nmore"), "Done.");
  EXPECT_EQ(first_sentence("No full stop here"), "No full stop here");
  // The stop inside "1.2" has no white space after it and ends nothing; the one after "out" does.
  EXPECT_EQ(first_sentence("v1.2 is out. Next"), "v1.2 is out.");
  const std::string long_line(200, 'a');
  // A single word of 200 characters has no place to cut at within 120, so only the ellipsis
  // remains.
  EXPECT_EQ(first_sentence(long_line), kEllipsis);
}

TEST(NotifyFormat, TheTwoCutsDiffer) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";  // 200 characters
  // Collapsing drops the last space and leaves 199 characters. Beside the ellipsis there is room
  // for 119, which 24 words fill exactly: 96 letters and 23 spaces.
  const std::string at_word = clip_at_word(words, 120);
  EXPECT_TRUE(at_word.ends_with(kEllipsis));
  EXPECT_LE(chars(at_word), 120u);
  EXPECT_EQ(at_word.substr(0, at_word.size() - kEllipsis.size()).back(), 'd');  // whole words only
  const std::string by_char = clip_chars(words, 120);
  EXPECT_EQ(chars(by_char), 120u);

  const std::string one_word(130, 'x');
  EXPECT_EQ(clip_at_word(one_word, 120), kEllipsis);
  EXPECT_EQ(clip_chars(one_word, 120), std::string(119, 'x') + std::string(kEllipsis));

  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view at_word, by_char;
  };
  // Both cuts reserve one character for the ellipsis. "abc defg" has 8 characters against a limit
  // of 7, so 6 remain: the word cut keeps "abc", the character cut "abc de". A text of exactly the
  // limit passes whole, and limit 0 gives an empty string.
  const Case cases[] = {
      {"  short\n text ", 20, "short text", "short text"},
      {"abc def", 7, "abc def", "abc def"},
      {"abc defg", 7, "abc\xE2\x80\xA6", "abc de\xE2\x80\xA6"},
      {"abc", 0, "", ""},
      {"abc def", 1, "\xE2\x80\xA6", "\xE2\x80\xA6"},
      // Characters, not bytes: never half of a two-byte letter.
      {"\xC3\xA7\xC3\xA7\xC3\xA7\xC3\xA7 \xC4\x9F", 4, "\xE2\x80\xA6", "\xC3\xA7\xC3\xA7\xC3\xA7\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(clip_at_word(c.text, c.limit), c.at_word);
    EXPECT_EQ(clip_chars(c.text, c.limit), c.by_char);
  }
}

TEST(NotifyFormat, ShortenCommandKeepsBothEnds) {
  struct Case {
    std::string_view command;
    std::size_t limit;
    std::string_view want;
  };
  // Two rows meet the limit exactly: "git commit … --amend" is 20 characters and "a b … o p" is 9.
  // Quotes and backslash-escaped spaces hold an argument together, so a long one is dropped whole.
  const Case cases[] = {
      {"npm test --workspaces --if-present -- --coverage", 30, "npm test \xE2\x80\xA6 -- --coverage"},
      {"  npm test  ", 30, "npm test"},
      {"averyveryverylongprogramname --flag", 10, "\xE2\x80\xA6"},
      {"git commit -m \"a message with spaces\" --amend", 20, "git commit \xE2\x80\xA6 --amend"},
      {"echo 'one two three four five six' end", 12, "echo \xE2\x80\xA6 end"},
      {"echo \"x y z w v u t s r\"", 12, "echo \xE2\x80\xA6"},
      {"a b c d e f g h i j k l m n o p", 9, "a b \xE2\x80\xA6 o p"},
      {"cat a\\ b\\ c\\ d\\ e\\ f tail", 12, "cat \xE2\x80\xA6 tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    const std::string got = shorten_command(c.command, c.limit);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(chars(got), std::max<std::size_t>(c.limit, 1));
  }
}

TEST(NotifyFormat, InfinitivePhrasesAndListItems) {
  EXPECT_EQ(infinitive_phrase("Dosyayı silmek istiyor."), "Dosyayı silmek");
  EXPECT_EQ(infinitive_phrase("  Paketleri KURMAK  "), "Paketleri KURMAK");
  // Endings are removed repeatedly, here two stops and then the word twice.
  EXPECT_EQ(infinitive_phrase("Testleri çalıştırmak istiyor istiyor.."), "Testleri çalıştırmak");
  EXPECT_EQ(infinitive_phrase("Dosyayı sil."), std::nullopt);
  EXPECT_EQ(infinitive_phrase(""), std::nullopt);

  using texts::list_item_text;
  EXPECT_EQ(list_item_text("2) **Build** the app"), "Build the app");
  EXPECT_EQ(list_item_text("  - [link](http://x) step "), "link step");
  EXPECT_EQ(list_item_text("* item"), "item");
  EXPECT_EQ(list_item_text("12. twelfth"), "twelfth");
  EXPECT_EQ(list_item_text("2.Build"), std::nullopt);
  EXPECT_EQ(list_item_text("plain line"), std::nullopt);
  EXPECT_EQ(list_item_text("- **"), std::nullopt);
  EXPECT_EQ(list_item_text("-item"), std::nullopt);
}

TEST(NotifyFormat, LocalTimes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(clock::local_hhmm(0), "00:00");
  // This is 09:05:59.999; seconds are dropped, not rounded up to 09:06.
  EXPECT_EQ(clock::local_hhmm(9 * 3600'000 + 5 * 60'000 + 59'999), "09:05");
  // One millisecond before the epoch belongs to the minute before it, so negative times round
  // down, not toward zero.
  EXPECT_EQ(clock::local_hhmm(-1), "23:59");
  EXPECT_EQ(clock::local_hhmm(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(clock::local_hhmm(std::numeric_limits<std::int64_t>::min()), "");
  EXPECT_EQ(clock::local_today().size(), 10u);
}

}  // namespace
}  // namespace yw::daemon::notify::format
