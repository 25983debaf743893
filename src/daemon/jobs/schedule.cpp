/*
 * Turns a schedule into run times: Unix milliseconds outside, the zone's local calendar inside.
 * For cron, the instant becomes local fields, CronExpr finds the next match, and the zone's rules
 * turn it back into an instant; if that is not later, the search goes on. A list of runs comes
 * from asking again with the last answer. Nothing is kept between calls.
 */
#include "daemon/jobs/schedule.hpp"

#include <date/tz.h>

#include <chrono>
#include <string>

#include "core/text.hpp"
#include "core/time_zone.hpp"
#include "daemon/jobs/cron.hpp"
#include "store/store.hpp"

namespace yw::daemon::jobs::schedule {
namespace {

using namespace std::chrono;

// How far past a nonexistent local time next_cron looks for one that exists. A one-hour jump fits;
// a skipped day does not and ends as an error.
constexpr int kSkippedSecondsMax = 3600;

struct Parsed {
  CronExpr expr;
  const date::time_zone* zone;
};

// The expression is read before the zone, so with both wrong the caller hears of the expression.
// The zone is looked up trimmed, but the error quotes it as given.
Result<Parsed> parse(const protocol::CronSchedule& cron) {
  auto expr = CronExpr::parse(yw::text::trim(cron.expr));
  if (!expr) return fail("invalid cron expression: " + expr.error());
  const date::time_zone* zone = time_zone::find(yw::text::trim(cron.timezone));
  if (zone == nullptr) return fail("unknown timezone: " + cron.timezone);
  return Parsed{std::move(*expr), zone};
}

// Rounding down to the day keeps the time of day from going negative before 1970: local second -1
// gives 31 December 1969, 23:59:59.
LocalTime to_fields(date::local_seconds local, unsigned millis) {
  auto days = floor<date::days>(local);
  date::year_month_day ymd{days};
  date::hh_mm_ss<seconds> hms{local - days};
  return LocalTime{.year = static_cast<int>(ymd.year()),
                   .month = static_cast<unsigned>(ymd.month()),
                   .day = static_cast<unsigned>(ymd.day()),
                   .hour = static_cast<unsigned>(hms.hours().count()),
                   .minute = static_cast<unsigned>(hms.minutes().count()),
                   .second = static_cast<unsigned>(hms.seconds().count()),
                   .millis = millis};
}

date::local_seconds from_fields(const LocalTime& t) {
  return date::local_days(date::year(t.year) / date::month(t.month) / date::day(t.day)) + hours(t.hour) +
         minutes(t.minute) + seconds(t.second);
}

std::int64_t to_ms(date::sys_seconds instant, unsigned millis) {
  return instant.time_since_epoch().count() * 1000 + millis;
}

Result<std::optional<std::int64_t>> next_cron(const protocol::CronSchedule& cron, std::int64_t after) {
  auto parsed = parse(cron);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const date::time_zone& zone = *parsed->zone;

  std::int64_t secs = after / 1000;
  std::int64_t millis = after % 1000;
  // Division rounds toward zero, so a negative instant moves to the second below: for -1, the pair
  // 0 and -1 becomes -1 and 999.
  if (millis < 0) {
    secs -= 1;
    millis += 1000;
  }
  // The calendar the zone rules cover; far enough for any real schedule.
  constexpr std::int64_t kLimit = std::int64_t{9999} * 366 * 86400;
  if (secs > kLimit || secs < -kLimit) return fail("time out of range");
  const date::sys_seconds instant{seconds(secs)};
  // Starting one second on makes the answer strictly later. The second is added in local time, so
  // the start itself may fall into a skipped hour.
  LocalTime from = to_fields(zone.to_local(instant) + seconds(1), static_cast<unsigned>(millis));

  for (;;) {
    auto found = parsed->expr.next_match(from);
    if (!found) return fail("no next run: " + found.error());
    date::local_seconds local = from_fields(*found);
    auto info = zone.get_info(local);
    if (info.result == date::local_info::unique) {
      std::int64_t at = to_ms(date::sys_seconds((local - info.first.offset).time_since_epoch()), found->millis);
      if (at > after) return std::optional<std::int64_t>(at);
    } else if (info.result == date::local_info::ambiguous) {
      // The repeated hour: the earlier instant, or the later one once the earlier has passed,
      // so a time that is already over is never given again.
      for (seconds offset : {info.first.offset, info.second.offset}) {
        // For 01:30 in New York on 1 November 2026 the offsets -4 h and -5 h give 05:30Z and
        // 06:30Z; asked after 06:10Z, the second is returned.
        std::int64_t at = to_ms(date::sys_seconds((local - offset).time_since_epoch()), found->millis);
        if (at > after) return std::optional<std::int64_t>(at);
      }
    } else {
      // Skipped by a clock change: the first local second that exists.
      for (int step = 1; step <= kSkippedSecondsMax; ++step) {
        // 02:30 in New York on 8 March 2026 does not exist; step 1800 reaches 03:00, which is
        // 07:00Z at the new offset of -4 h.
        auto later = zone.get_info(local + seconds(step));
        if (later.result == date::local_info::nonexistent) continue;
        std::int64_t at = to_ms(date::sys_seconds((local + seconds(step) - later.first.offset).time_since_epoch()),
                                found->millis);
        if (at > after) return std::optional<std::int64_t>(at);
        break;
      }
      // Still nonexistent a full hour on, as noon on 30 December 2011 in Apia: the loop above
      // found nothing, and the search ends as an error.
      if (zone.get_info(local + seconds(kSkippedSecondsMax)).result == date::local_info::nonexistent)
        return fail("no next run: CronScheduler encountered an invalid time.");
    }
    // The match lay at or before `after`: search on from the next second.
    from = to_fields(local + seconds(1), 0);
  }
}

}  // namespace

Result<std::optional<std::int64_t>> next_run_after(const protocol::Schedule& schedule, std::int64_t after) {
  if (const auto* once = std::get_if<protocol::OnceSchedule>(&schedule)) {
    if (once->at > after) return std::optional<std::int64_t>(once->at);
    return std::optional<std::int64_t>();
  }
  if (const auto* cron = std::get_if<protocol::CronSchedule>(&schedule)) return next_cron(*cron, after);
  return std::optional<std::int64_t>();
}

Result<std::vector<std::int64_t>> upcoming_runs(const protocol::Schedule& schedule, std::size_t count) {
  std::vector<std::int64_t> times;
  times.reserve(count);
  std::int64_t t = store::now_ms();
  while (times.size() < count) {
    auto next = next_run_after(schedule, t);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    times.push_back(**next);
    // Asking again from the answer keeps the list strictly increasing and ends a once schedule
    // after one time.
    t = **next;
  }
  return times;
}

// Tests the form, not whether a match exists: "0 0 30 2 *" passes here and fails in
// next_run_after.
Result<void> check(const protocol::Schedule& schedule) {
  if (const auto* cron = std::get_if<protocol::CronSchedule>(&schedule)) {
    auto parsed = parse(*cron);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
  }
  return {};
}

}  // namespace yw::daemon::jobs::schedule
