/*
 * Tables of inputs and wanted results for the transcript text rules, each run through one
 * function. They fix the boundaries as much as the normal cases: near-miss tags, odd timestamps
 * that are still accepted, and paths that merely look alike.
 */
#include "agent/transcript.hpp"

#include <gtest/gtest.h>

namespace yw::agent::transcript {
namespace {

using std::nullopt;

// A block is dropped only at the start, so a reminder after "text" stays. The match on program
// texts is case-sensitive, which keeps a user's own "caveat:".
TEST(CleanUserText, DropsLeadingBlocksAndProgramTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"  fix the bug \n", "fix the bug"},
      {" \t\n", nullopt},
      {"<ide_selection>line 3</ide_selection>\nfix this", "fix this"},
      {"<system-reminder>x</system-reminder> <ide_opened_file path=\"a\">a</ide_opened_file>\n do it", "do it"},
      {"<system-reminder>never closed", nullopt},
      {"<ide_diagnostics>all</ide_diagnostics>  ", nullopt},
      {"<ide_selectionx>kept</ide_selectionx> hi", "<ide_selectionx>kept</ide_selectionx> hi"},
      {"text <system-reminder>late</system-reminder>", "text <system-reminder>late</system-reminder>"},
      {"<command-name>/clear</command-name>", nullopt},
      {"<local-command-stdout>ok</local-command-stdout>", nullopt},
      {"[Request interrupted by user]", nullopt},
      {"Caveat: the messages below", nullopt},
      {"This session is being continued from a previous conversation that ran out", nullopt},
      {"<agent-message from=x>", nullopt},
      {"caveat: lower case is the user's", "caveat: lower case is the user's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clean_user_text(c.text), c.want);
  }
}

TEST(TitleText, OneTrimmedLineOfEightyCharacters) {
  const std::string hundred(100, 'x');
  // Each of these letters takes two bytes in UTF-8, so a cut at 80 bytes would leave 40 of them
  // and fail.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "ğ";
  std::string wide80;
  for (int i = 0; i < 80; ++i) wide80 += "ğ";
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // Trimming comes before the line is picked, so a blank first line does not produce an empty
  // title.
  const Case cases[] = {
      {"  Fix login\nand more words", "Fix login"},
      {"Fix login \r\nrest", "Fix login"},
      {"\xE2\x80\x83 spaced \xE2\x80\x83", "spaced"},
      {hundred, std::string(80, 'x')},
      {wide, wide80},
      {"   \n title after a blank start", "title after a blank start"},
      {"", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(title_text(c.text), c.want);
  }
}

TEST(ParseTimestamp, ReadsIsoTimesAsUtc) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Once a fraction is present, all after its third digit is ignored, the offset included, so
  // .250+02:00 is read as UTC. Without a fraction the third clock piece is "30+02", which is no
  // number. Extra date or clock pieces are dropped. One millisecond before 1970 is day -1 plus
  // 86399999 ms, which gives -1.
  const Case cases[] = {
      {"2025-03-01T10:20:30.5Z", 1'740'824'430'500},
      {"2025-03-01T10:20:30.500Z", 1'740'824'430'500},
      {"2025-03-01T10:20:30.123456789Z", 1'740'824'430'123},
      {"2025-03-01T10:20:30Z", 1'740'824'430'000},
      {"2025-03-01T10:20:30.250+02:00", 1'740'824'430'250},
      {"2025-03-01T10:20:30+02:00", nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29T00:00:00ZZ", 1'709'164'800'000},
      {"+2025-03-01-extra-pieces T10:20:30:99Z", 1'740'824'430'000},
      {"2025-03-01-07T10:20:30:99.1Z", 1'740'824'430'100},
      {"2025-3-1T10:20:30", 1'740'824'430'000},
      {"2025-03-01 10:20:30Z", nullopt},
      {"2025-03T10:20:30Z", nullopt},
      {"2025-03-01T10:20Z", nullopt},
      {"2025-03-01T10:20:3x", nullopt},
      {"2025-03-01T10:20:30.5xZ", nullopt},
      {"2025--01T10:20:30Z", nullopt},
      {"99999999999999999999-01-01T00:00:00Z", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timestamp_ms(c.text), c.want);
  }
  // Absurd but well-formed numbers give some time, never a crash.
  EXPECT_TRUE(parse_timestamp_ms("9223372036854775807-12-31T9223372036854775807:0:0Z").has_value());
  // Only the presence of a result is checked, as the value has wrapped to 64 bits.
  EXPECT_TRUE(parse_timestamp_ms("2025-01-01T-9223372036854775808:0:0Z").has_value());
}

TEST(SameFolder, IgnoresCaseSlashesAndTrailingSeparators) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"c:/work/site_1/", "C:\\Work\\Site_1", true},
      {"C:\\Work\\Site_1\\\\", "c:\\work\\site_1", true},
      {"C:\\Work\\Site-1", "C:\\Work\\Site_1", false},
      {"/home/me/ÇALIŞMA", "/home/me/çalişma", true},
      {"/home/me/a/../b", "/home/me/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(same_folder(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace yw::agent::transcript
