/*
 * Converts both ways between UTC instants and a zone's wall clock. One direction turns an instant
 * into a date and a minute of the day, falling back to the computer's zone; the other searches
 * forward from the local date for the next 08:00 and refuses an unknown zone. Exceptions while
 * converting to local time become an empty result or an error.
 */
#include "daemon/notify/zones.hpp"

#include <date/tz.h>

#include <chrono>

#include <fmt/format.h>

#include "core/time_zone.hpp"

namespace yw::daemon::zones {

namespace {

using namespace std::chrono;

const date::time_zone* computer_zone() {
  // Looked up once, on the first call, so a later change of the computer's zone is not noticed.
  // The result can still be null, which the caller checks.
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return time_zone::find("Etc/UTC");
    }
  }();
  return zone;
}

// The instant of `local` in `zone`: none when the clock skips it, the later one when it repeats.
std::optional<sys_seconds> instant_of(const date::time_zone& zone, date::local_seconds local) {
  const date::local_info info = zone.get_info(local);
  switch (info.result) {
    case date::local_info::unique: return sys_seconds((local - info.first.offset).time_since_epoch());
    // The second offset is the one after the change. Berlin's 02:30 on 2026-10-25 happens at 00:30
    // and 01:30 UTC; subtracting UTC+1 gives 01:30.
    case date::local_info::ambiguous: return sys_seconds((local - info.second.offset).time_since_epoch());
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<LocalClock> local_clock(std::string_view name, std::int64_t unix_ms) {
  const date::time_zone* zone = time_zone::find(name);
  if (zone == nullptr) zone = computer_zone();
  if (zone == nullptr) return std::nullopt;
  try {
    // floor rounds down before 1970 too: -1 ms belongs to second -1, not to second 0.
    const sys_seconds instant = floor<seconds>(sys_time<milliseconds>(milliseconds(unix_ms)));
    const date::local_seconds local = zone->to_local(instant);
    const auto day = floor<date::days>(local);
    const date::year_month_day ymd{day};
    // The date text has room for four year digits and no sign.
    if (!ymd.ok() || ymd.year() < date::year(0) || ymd.year() > date::year(9999)) return std::nullopt;
    const auto minute = duration_cast<minutes>(local - day).count();
    return LocalClock{.date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())),
                      .minute = static_cast<std::uint32_t>(minute)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<std::int64_t> next_local_eight(std::string_view name, std::int64_t now_ms) {
  const date::time_zone* zone = time_zone::find(name);
  if (zone == nullptr) return fail("invalid phone timezone");
  const sys_time<milliseconds> now{milliseconds(now_ms)};
  date::local_days today;
  try {
    today = floor<date::days>(zone->to_local(floor<seconds>(now)));
    if (!date::year_month_day(today).ok()) return fail("invalid time");
  } catch (const std::exception&) {
    return fail("invalid time");
  }
  // Today's 08:00 may have passed, so the following two days are tried as well.
  for (int offset = 0; offset < 3; ++offset) {
    const date::local_days day = today + date::days(offset);
    if (!date::year_month_day(day).ok()) return fail("invalid date");
    for (minutes at = hours(8); at < hours(11); at += minutes(1)) {
      auto instant = instant_of(*zone, date::local_seconds(day) + at);
      if (!instant) continue;  // the clock skips this minute
      // Strictly later: at exactly 08:00 the answer is the next day's.
      if (*instant > now) return duration_cast<milliseconds>(instant->time_since_epoch()).count();
      // This day's first existing minute from 08:00 has passed; trying later minutes would return
      // 08:01 or the like.
      break;
    }
  }
  return fail("cannot find next local 08:00");
}

}  // namespace yw::daemon::zones
