/*
 * Tests zone lookup, the conversion from local time to an instant, and the parsing of whole usage
 * lines, in that order, so a failure in an early test often explains later ones. The parser cases
 * share one fixed current time, which makes every expected reset a constant. Named zones come from
 * the system's time zone database, so the tests need one that holds the zones they use.
 */
#include "agent/usage_text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace yw::agent::limits {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using protocol::UsageWindow;

// Expected reset times are in milliseconds since the epoch, with the time of day given in UTC and
// not in the zone the line names.
constexpr std::int64_t ms_at(sys_days day, seconds time) {
  return duration_cast<milliseconds>((day + time).time_since_epoch()).count();
}

// Noon UTC, so that clock times can fall before, at or after it on the same day.
const system_clock::time_point kNow = sys_days(2025y / December / 15) + 12h;

// Names must match exactly, including letter case and trailing spaces. The path-like names would
// lead to existing files on many systems, so they show that a name is only compared with the
// loaded ones.
TEST(TimeZone, FoundOnlyByExactNameAmongLoadedZones) {
  struct Case {
    std::string_view name;
    bool found;
  };
  const Case cases[] = {
      {"Europe/Istanbul", true},       {"America/New_York", true},
      {"UTC", true},                   {"europe/istanbul", false},
      {"", false},                     {"Mars/Olympus", false},
      {"../../../etc/passwd", false},  {"/usr/share/zoneinfo/UTC", false},
      {"Europe/../UTC", false},        {"Europe/Istanbul ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeZone::find(c.name).has_value(), c.found);
  }
}

// Berlin shows both edge cases. On October 26, 2025 the time 02:30 occurs twice, at offsets +2 and
// +1, and the first gives 00:30 UTC. On March 30 clocks jump from 02:00 to 03:00, so 02:30 does
// not exist and 03:00 is already 01:00 UTC.
TEST(ResolveLocal, TakesTheEarlierInstantOfAnOverlapAndNothingInAGap) {
  struct Case {
    std::string_view name, zone;
    year_month_day date;
    seconds time;
    std::optional<sys_seconds> want;
  };
  const Case cases[] = {
      {"ordinary", "Europe/Istanbul", 2025y / December / 18, 10h,
       sys_days(2025y / December / 18) + 7h},
      {"overlap: summer time first", "Europe/Berlin", 2025y / October / 26, 2h + 30min,
       sys_days(2025y / October / 26) + 30min},
      {"gap", "Europe/Berlin", 2025y / March / 30, 2h + 30min, std::nullopt},
      {"just after the gap", "Europe/Berlin", 2025y / March / 30, 3h,
       sys_days(2025y / March / 30) + 1h},
      {"no such day", "UTC", 2025y / February / 29, 1h, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto zone = TimeZone::find(c.zone);
    // An assertion and not an expectation, because the zone is dereferenced next.
    ASSERT_TRUE(zone);
    EXPECT_EQ(resolve_local(*zone, c.date, c.time), c.want);
  }
  EXPECT_EQ(resolve_local(TimeZone::utc(), 2025y / June / 1, 23h + 59min),
            sys_days(2025y / June / 1) + 23h + 59min);
}

// Runs one line per case. A case that wants nothing expects the line to be dropped, while a window
// without a reset time means that only the reset could not be read.
TEST(ParseClaudeUsage, ReadsWindowLinesAndTheirResetTimes) {
  struct Case {
    std::string_view name, line;
    std::optional<UsageWindow> want;  // none: the line gives no window
  };
  const sys_days today = 2025y / December / 15;
  const sys_days tomorrow = today + days(1);
  // Several expectations need the zone and the year worked out together. For New York, 7:30pm on
  // December 15 is 00:30 UTC on the 16th, hence tomorrow plus 30 minutes. October 25 and March 29
  // are long past in December 2025, so both move to 2026, where they are Berlin's clock-change
  // days: the first yields the earlier 02:30, at 00:30 UTC, and the second falls into the gap.
  const Case cases[] = {
      {"dated, in a zone", "Current week (all models): 41% used · resets Dec 18 at 10am (Europe/Istanbul)",
       UsageWindow{"week", std::nullopt, 41, ms_at(2025y / December / 18, 7h)}},
      {"clock only, later today", "Current session: 23% used · resets 6pm",
       UsageWindow{"session", std::nullopt, 23, ms_at(today, 18h)}},
      {"scope, no reset", "Current week (Sonnet only): 2% used",
       UsageWindow{"week", "Sonnet only", 2, std::nullopt}},
      {"all models in any case", "Current week (All Models): 7% used",
       UsageWindow{"week", std::nullopt, 7, std::nullopt}},
      {"other scope", "Current week (Opus only)): 7% used",
       UsageWindow{"week", "Opus only", 7, std::nullopt}},
      {"12am is midnight, passed today", "Current session: 1% used · resets 12am",
       UsageWindow{"session", std::nullopt, 1, ms_at(tomorrow, 0h)}},
      {"12pm is noon, now", "Current session: 1% used · resets 12pm",
       UsageWindow{"session", std::nullopt, 1, ms_at(today, 12h)}},
      {"minutes in a zone", "Current session: 1% used · resets 7:30pm (America/New_York)",
       UsageWindow{"session", std::nullopt, 1, ms_at(tomorrow, 30min)}},
      {"clock passed today", "Current session: 1% used · resets 11:59",
       UsageWindow{"session", std::nullopt, 1, ms_at(tomorrow, 11h + 59min)}},
      {"unknown zone is UTC", "Current session: 1% used · resets 6pm (Mars/Olympus)",
       UsageWindow{"session", std::nullopt, 1, ms_at(today, 18h)}},
      {"capital Resets", "Current session: 1% used · Resets 6pm",
       UsageWindow{"session", std::nullopt, 1, std::nullopt}},
      {"hour out of range", "Current session: 1% used · resets 25:00",
       UsageWindow{"session", std::nullopt, 1, std::nullopt}},
      {"minute out of range", "Current session: 1% used · resets 6:60pm",
       UsageWindow{"session", std::nullopt, 1, std::nullopt}},
      {"plus sign allowed", "Current session: 1% used · resets +6pm",
       UsageWindow{"session", std::nullopt, 1, ms_at(today, 18h)}},
      {"under a day ago keeps the year", "Current week: 1% used · resets Dec 14 at 6pm",
       UsageWindow{"week", std::nullopt, 1, ms_at(2025y / December / 14, 18h)}},
      {"over a day ago moves a year", "Current week: 1% used · resets Dec 14 at 11am",
       UsageWindow{"week", std::nullopt, 1, ms_at(2026y / December / 14, 11h)}},
      {"overlap gives the earlier instant", "Current week: 1% used · resets Oct 25 at 2:30am (Europe/Berlin)",
       UsageWindow{"week", std::nullopt, 1, ms_at(2026y / October / 25, 30min)}},
      {"gap gives no reset", "Current week: 1% used · resets Mar 29 at 2:30am (Europe/Berlin)",
       UsageWindow{"week", std::nullopt, 1, std::nullopt}},
      {"unknown month", "Current week: 1% used · resets Foo 3 at 1am",
       UsageWindow{"week", std::nullopt, 1, std::nullopt}},
      {"no such date", "Current week: 1% used · resets Feb 30 at 1am",
       UsageWindow{"week", std::nullopt, 1, std::nullopt}},
      {"fraction, white space", "  Current session:  12.5 % used\r",
       UsageWindow{"session", std::nullopt, 12.5, std::nullopt}},
      {"other name", "Current month: 10% used", std::nullopt},
      {"no colon", "Current session 10% used", std::nullopt},
      {"no number", "Current session: lots used", std::nullopt},
      {"lower-case current", "current session: 1% used", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_claude_usage(c.line, kNow);
    if (!c.want) {
      EXPECT_TRUE(got.empty());
      // Leaves before got[0] is read, since the list is empty here.
      continue;
    }
    // Guards the index below, and also catches a line that gives more than one window.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], *c.want);
  }
}

// Five lines give three windows, because the heading and the month line are skipped without
// disturbing the order of the rest. The carriage return on the month line checks that mixed line
// endings do not run lines together.
TEST(ParseClaudeUsage, KeepsWindowsInTextOrderAndReadsSpecialNumbers) {
  auto got = parse_claude_usage(
      "Usage\nCurrent session: 5% used\nCurrent month: 10% used\r\nCurrent week: NaN% used\n"
      "Current week: -Infinity% used",
      kNow);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, "session");
  EXPECT_EQ(got[0].used_percent, 5);
  // NaN is unequal even to itself, so this value could not go into the table above, which compares
  // whole windows.
  EXPECT_TRUE(std::isnan(got[1].used_percent));
  // The sign is read apart from the word, and letter case is ignored, so "-Infinity" gives
  // negative infinity.
  EXPECT_EQ(got[2].used_percent, -INFINITY);
  EXPECT_TRUE(parse_claude_usage("", kNow).empty());
}

}  // namespace
}  // namespace yw::agent::limits
