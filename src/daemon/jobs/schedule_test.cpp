/*
 * Pins down next_run_after with fixed UTC instants, written as text and read by a helper, and
 * compares the answer or the error text. The main table covers zones, clock changes, cron syntax
 * and refusals; smaller tests cover bad expressions by prefix, the night of a repeated hour,
 * schedules without cron and an instant beyond the calendar. The upcoming_runs test reads the real
 * clock, so it checks spacing and counts instead of fixed times.
 */
#include "daemon/jobs/schedule.hpp"

#include <gtest/gtest.h>

#include <date/date.h>

#include <limits>
#include <sstream>
#include <string>

#include "store/store.hpp"

namespace yw::daemon::jobs::schedule {
namespace {

using protocol::CronSchedule;
using protocol::ManualSchedule;
using protocol::OnceSchedule;

// "2026-06-01T06:00:00Z" (or with ".500") as Unix ms.
std::int64_t utc(const std::string& text) {
  std::istringstream in(text);
  date::sys_time<std::chrono::milliseconds> t;
  in >> date::parse("%FT%TZ", t);
  // EXPECT, since a fatal ASSERT returns no value and so cannot be used in a function that returns
  // one.
  EXPECT_FALSE(in.fail()) << text;
  return t.time_since_epoch().count();
}

// `want` carries both kinds of result, told apart by form: an error text with a capital T that
// also ends in Z would be read as a time.
struct Case {
  std::string_view name;
  std::string expr;
  std::string zone;
  std::string after;
  std::string want;  // a UTC time, "none", or the error text
};

TEST(NextRunAfter, FollowsTheExpressionInItsZone) {
  // New York's clock jumps from 02:00 to 03:00 at 07:00Z on 8 March 2026 and goes back from 02:00
  // to 01:00 at 06:00Z on 1 November, so the rows near those instants meet a skipped and a
  // repeated hour.
  const std::string ny = "America/New_York";
  // The dates are chosen for their weekday. 1 June 2026 is a Monday, so 1#2 gives the 8th. 15
  // August is a Saturday, so 15W gives Friday the 14th; 1 August is one too, but its Friday lies
  // in July, so 1W goes forward to Monday the 3rd. Istanbul is three hours ahead of UTC, which
  // puts its 09:00 at 06:00Z.
  const Case cases[] = {
      {"same day before the time", "0 9 * * *", "Europe/Istanbul", "2026-06-01T05:59:58Z", "2026-06-01T06:00:00Z"},
      {"exactly at the time gives the next day", "0 9 * * *", "Europe/Istanbul", "2026-06-01T06:00:00Z",
       "2026-06-02T06:00:00Z"},
      {"UTC differs by the offset", "0 9 * * *", "UTC", "2026-06-01T05:59:58Z", "2026-06-01T09:00:00Z"},
      {"blanks around the zone", "0 9 * * *", " Europe/Istanbul ", "2026-06-01T05:59:58Z", "2026-06-01T06:00:00Z"},
      {"blanks around the expression", "  0 9 * * *\t", "UTC", "2026-06-01T05:59:58Z", "2026-06-01T09:00:00Z"},
      {"skipped hour gives the jump", "30 2 * * *", ny, "2026-03-08T05:00:00Z", "2026-03-08T07:00:00Z"},
      {"repeated hour gives the first", "30 1 * * *", ny, "2026-11-01T04:00:00Z", "2026-11-01T05:30:00Z"},
      {"after the first of the repeated gives the next day", "30 1 * * *", ny, "2026-11-01T05:30:00Z",
       "2026-11-02T06:30:00Z"},
      {"inside the second pass the passed first is never given", "30 1 * * *", ny, "2026-11-01T06:10:00Z",
       "2026-11-01T06:30:00Z"},
      {"weekdays from a Friday", "0 9 * * mon-fri", "UTC", "2026-06-05T10:00:00Z", "2026-06-08T09:00:00Z"},
      {"weekday names in capitals", "0 9 * * MON-FRI", "UTC", "2026-06-05T10:00:00Z", "2026-06-08T09:00:00Z"},
      {"13th or Friday: a Friday", "0 0 13 * fri", "UTC", "2026-06-01T00:00:00Z", "2026-06-05T00:00:00Z"},
      {"13th or Friday: a Saturday 13th", "0 0 13 * fri", "UTC", "2026-06-12T00:00:00Z", "2026-06-13T00:00:00Z"},
      {"day of week 7 is Sunday", "0 0 * * 7", "UTC", "2026-06-01T00:00:00Z", "2026-06-07T00:00:00Z"},
      {"month names and steps", "*/20 3 1 jul *", "UTC", "2026-06-01T00:00:00Z", "2026-07-01T03:00:00Z"},
      {"range with a step", "10-50/20 * * * *", "UTC", "2026-06-01T00:31:00Z", "2026-06-01T00:50:00Z"},
      {"last day of February", "0 0 L * *", "UTC", "2026-02-10T00:00:00Z", "2026-02-28T00:00:00Z"},
      {"last Friday", "0 0 * * 5L", "UTC", "2026-06-01T00:00:00Z", "2026-06-26T00:00:00Z"},
      {"second Monday", "0 0 * * 1#2", "UTC", "2026-06-01T00:00:00Z", "2026-06-08T00:00:00Z"},
      {"weekday nearest a Saturday", "0 0 15W * *", "UTC", "2026-08-01T00:00:00Z", "2026-08-14T00:00:00Z"},
      {"weekday nearest a Saturday 1st stays in the month", "0 0 1W * *", "UTC", "2026-07-31T12:00:00Z",
       "2026-08-03T00:00:00Z"},
      {"hourly", "@hourly", "UTC", "2026-06-01T10:20:00Z", "2026-06-01T11:00:00Z"},
      {"daily", "@daily", "UTC", "2026-06-01T10:20:00Z", "2026-06-02T00:00:00Z"},
      {"weekly is Sunday", "@weekly", "UTC", "2026-06-01T10:20:00Z", "2026-06-07T00:00:00Z"},
      {"monthly", "@monthly", "UTC", "2026-06-01T10:20:00Z", "2026-07-01T00:00:00Z"},
      {"yearly", "@yearly", "UTC", "2026-06-01T10:20:00Z", "2027-01-01T00:00:00Z"},
      {"annually", "@annually", "UTC", "2026-06-01T10:20:00Z", "2027-01-01T00:00:00Z"},
      {"milliseconds round down and are kept", "* * * * *", "UTC", "1969-12-31T23:59:59.999Z",
       "1970-01-01T00:00:00.999Z"},
      {"30th of February", "0 0 30 2 *", "UTC", "2026-01-01T00:00:00Z",
       "no next run: CronScheduler time search limit exceeded."},
      {"a skipped day", "0 12 30 12 *", "Pacific/Apia", "2011-12-29T00:00:00Z",
       "no next run: CronScheduler encountered an invalid time."},
      {"zone in the wrong case", "0 9 * * *", "europe/istanbul", "2026-06-01T00:00:00Z",
       "unknown timezone: europe/istanbul"},
      {"unknown zone keeps its blanks", "0 9 * * *", " Nowhere/Land ", "2026-06-01T00:00:00Z",
       "unknown timezone:  Nowhere/Land "},
      {"a zone name is not a path", "0 9 * * *", "../zoneinfo/UTC", "2026-06-01T00:00:00Z",
       "unknown timezone: ../zoneinfo/UTC"},
      {"six fields", "0 0 9 * * *", "UTC", "2026-06-01T00:00:00Z",
       "invalid cron expression: Invalid pattern: Pattern must consist of five fields, seconds are not allowed "
       "by configuration."},
      {"four fields", "0 9 * *", "UTC", "2026-06-01T00:00:00Z",
       "invalid cron expression: Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, "
       "month, day of week, and optional second)."},
      {"empty", "   ", "UTC", "2026-06-01T00:00:00Z",
       "invalid cron expression: CronPattern cannot be an empty string."},
      {"L in the minute field", "L * * * *", "UTC", "2026-06-01T00:00:00Z",
       "invalid cron expression: Component error: L not allowed in the current field."},
      {"# in the hour field", "0 1#2 * * *", "UTC", "2026-06-01T00:00:00Z",
       "invalid cron expression: Component error: Nth specifier # not allowed in the current field."},
      {"W in the day-of-week field", "0 0 * * 5W", "UTC", "2026-06-01T00:00:00Z",
       "invalid cron expression: Component error: W not allowed in the current field."},
      {"illegal characters", "0 0 * * $", "UTC", "2026-06-01T00:00:00Z",
       "invalid cron expression: Pattern contains illegal characters: $"},
      {"the expression is read before the zone", "0 0 * *", "Nowhere", "2026-06-01T00:00:00Z",
       "invalid cron expression: Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, "
       "month, day of week, and optional second)."},
  };
  for (const Case& c : cases) {
    // Names the row in a failure. The ASSERTs below leave the whole test, so the rows after a
    // failed one are not tried.
    SCOPED_TRACE(c.name);
    auto got = next_run_after(CronSchedule{.expr = c.expr, .timezone = c.zone}, utc(c.after));
    if (c.want.find('T') != std::string::npos && c.want.ends_with('Z')) {
      ASSERT_TRUE(got) << got.error().message();
      // The result holds an optional, which is empty when there is no next run and must not be
      // dereferenced then.
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, utc(c.want));
    } else {
      ASSERT_FALSE(got);
      // Compared whole, so a changed wording or a trimmed zone name in the message shows up here.
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// The text after the prefix is left open here, unlike in the table. The expressions step just
// outside a field's range (minute 60, hour 24, day 0, month 13, weekday 8) or misuse a name,
// range, step, list or nickname.
TEST(NextRunAfter, RefusesOtherParseFailuresUnderTheParsersPrefixes) {
  for (std::string expr : {"60 * * * *", "0 24 * * *", "0 0 0 * *", "0 0 * 13 *", "0 0 * * 8", "0 0 * jam *",
                           "0 0 * * 5-1", "*/0 * * * *", "0 0 * * 1#6", "0 0 3L * *", "1,,2 * * * *",
                           "0 0 * * mon#x", "@never"}) {
    SCOPED_TRACE(expr);
    // UTC exists, and check tests nothing beyond the expression and the zone, so a failure comes
    // from the expression.
    auto got = check(CronSchedule{.expr = expr, .timezone = "UTC"});
    ASSERT_FALSE(got);
    const std::string& m = got.error().message();
    EXPECT_TRUE(m.starts_with("invalid cron expression: Component error: ") ||
                m.starts_with("invalid cron expression: Invalid pattern: ") ||
                m.starts_with("invalid cron expression: Pattern contains illegal characters: "))
        << m;
  }
}

TEST(NextRunAfter, GivesANextTimeForEveryLaterInstantNeverAnEarlierOne) {
  // Every quarter hour across the fall-back night: each answer lies strictly after its question.
  const CronSchedule cron{.expr = "30 1 * * *", .timezone = "America/New_York"};
  // Runs from 23:00 summer time on 31 October to 02:45 winter time, 20 questions in all. The clock
  // goes back at 06:00Z, after which the first 01:30 already lies in the past.
  for (std::int64_t after = utc("2026-11-01T03:00:00Z"); after < utc("2026-11-01T08:00:00Z"); after += 15 * 60000) {
    auto got = next_run_after(cron, after);
    ASSERT_TRUE(got && *got);
    EXPECT_GT(**got, after);
  }
}

TEST(NextRunAfter, OnceAndManualSchedules) {
  // An instant equal to the question counts as passed; one millisecond later is still to come.
  EXPECT_EQ(next_run_after(OnceSchedule{.at = 1000}, 1000).value(), std::nullopt);
  EXPECT_EQ(next_run_after(OnceSchedule{.at = 1001}, 1000).value(), 1001);
  EXPECT_EQ(next_run_after(OnceSchedule{.at = 999}, 1000).value(), std::nullopt);
  EXPECT_EQ(next_run_after(ManualSchedule{}, 1000).value(), std::nullopt);
}

// The largest int64 is about 9.2e15 seconds, far above the limit of about 3.2e11, so it is refused
// before any calendar arithmetic.
TEST(NextRunAfter, RefusesAnInstantOutsideTheCalendar) {
  auto got = next_run_after(CronSchedule{.expr = "* * * * *", .timezone = "UTC"},
                            std::numeric_limits<std::int64_t>::max());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "time out of range");
}

TEST(UpcomingRuns, ListsIncreasingTimesOrTheError) {
  auto cron = upcoming_runs(CronSchedule{.expr = "*/5 * * * *", .timezone = "UTC"}, 5);
  ASSERT_TRUE(cron);
  ASSERT_EQ(cron->size(), 5u);
  EXPECT_GT(cron->front(), store::now_ms());
  // Each on a five-minute mark. The first keeps the current time's milliseconds when the search
  // starts on the mark itself (now in the second before it), so from the second on they are
  // exactly five minutes apart.
  for (const std::int64_t at : *cron) EXPECT_EQ(at / 1000 % 300, 0) << at;
  // Starts at 2 to leave out the first gap: asked at 12:04:59.250, the list begins 12:05:00.250,
  // 12:10:00.000, which is 250 ms short of five minutes.
  for (std::size_t i = 2; i < cron->size(); ++i) EXPECT_EQ((*cron)[i] - (*cron)[i - 1], 5 * 60000);

  // The second question is asked from the run itself and gets none, which ends the list at one
  // time though five were wanted.
  auto once = upcoming_runs(OnceSchedule{.at = store::now_ms() + 60000}, 5);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->size(), 1u);
  EXPECT_TRUE(upcoming_runs(ManualSchedule{}, 5).value().empty());

  // An error on the first question fails the whole call instead of giving an empty list.
  auto unknown = upcoming_runs(CronSchedule{.expr = "* * * * *", .timezone = "Mars/Olympus"}, 5);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown timezone: Mars/Olympus");
}

}  // namespace
}  // namespace yw::daemon::jobs::schedule
