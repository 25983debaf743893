/*
 * Turns the text printed by "/usage" into usage windows, one line at a time. parse_claude_usage
 * splits the text and hands each line to read_line, which takes the window's name, scope and
 * percentage and passes what follows the middle dot to reset_time. That function reads an optional
 * date, a clock time and an optional zone, and resolve_local converts the local time to an
 * instant. Failures are graded: a bad name or percentage discards the line, while a bad reset time
 * discards only the reset. The current time is a parameter throughout, so results depend on the
 * input and the zone database alone.
 */
#include "agent/usage_text.hpp"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/text.hpp"
#include "core/time_zone.hpp"

namespace yw::agent::limits {

using namespace std::chrono;
using protocol::UsageWindow;

namespace {

// Takes two bytes in UTF-8, which is why read_line skips its size() and not one character.
constexpr std::string_view kMiddleDot = "\xC2\xB7";
// Order matters: reset_time uses the index plus one as the month number. The match is
// case-sensitive.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trimmed(std::string_view text) { return text::trim(text); }

// Removes every closing parenthesis at the end, so "Opus only))" gives "Opus only".
std::string_view trim_trailing_parens(std::string_view text) {
  while (text.ends_with(')')) text.remove_suffix(1);
  return text;
}

// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The emptiness test must come before front(). Asking for a digit here also refuses a second
  // sign, as in "++5".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x" is refused, and so is a number too large for 64
  // bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A sign, decimal digits with an optional fraction and exponent, or inf, infinity and nan in
// any letter case.
std::optional<double> read_float(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    // The sign is taken off by hand because from_chars does not accept a leading "+".
    text.remove_prefix(1);
  }
  // Without this, from_chars would read the second sign of "+-5" and return a number.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::string lower = text::ascii_lowercase(text);
  double value = 0;
  if (lower == "inf" || lower == "infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars would also take "nan(...)" and "infinit": only digits reach it here.
    if (std::any_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z' && c != 'e'; }))
      return std::nullopt;
    auto [end, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), value,
                                     std::chars_format::general);
    // Catches trailing characters and also text that is no number at all, since from_chars then
    // leaves `end` at the start.
    if (end != lower.data() + lower.size()) return std::nullopt;
    // On a range error `end` is still past the number but `value` is left unset, so the result is
    // chosen here: "1e999" becomes infinity and "1e-999" becomes zero.
    if (ec == std::errc::result_out_of_range) {
      // Read as the nearest float: too large is infinite, too small is zero.
      bool tiny = lower.find("e-") != std::string::npos ||
                  lower.substr(0, lower.find_first_of(".e")).find_first_not_of('0') ==
                      std::string::npos;
      value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// Gives the time since local midnight for "6pm", "7:30pm" or a 24-hour "11:59". The suffix is cut
// off first, so that what remains is plain numbers around an optional colon.
std::optional<seconds> read_clock(std::string_view text) {
  std::string clock = text::ascii_lowercase(text);
  std::optional<bool> pm;
  if (clock.size() > 1 && clock.ends_with("pm")) {
    clock.resize(clock.size() - 2);
    pm = true;
  } else if (clock.ends_with("am")) {
    clock.resize(clock.size() - 2);
    pm = false;
  }
  std::string_view rest = trimmed(clock);
  auto colon = rest.find(':');
  // Without a colon, substr with npos takes the whole text as the hour, and the minute below
  // defaults to 0.
  auto hour = read_unsigned(rest.substr(0, colon));
  auto minute = colon == std::string_view::npos ? std::optional<std::uint64_t>(0)
                                                : read_unsigned(rest.substr(colon + 1));
  if (!hour || !minute) return std::nullopt;
  // The remainder maps 12 to 0 before the afternoon is added: 12am is 0, 12pm is 12 and 6pm is 18.
  if (pm) *hour = *hour % 12 + (*pm ? 12 : 0);
  if (*hour >= 24 || *minute >= 60) return std::nullopt;
  return hours(*hour) + std::chrono::minutes(*minute);
}

// Shifts the instant by the zone's offset and cuts it to a day. At 22:30 UTC on December 15 a zone
// three hours ahead is already on December 16.
year_month_day local_date(const TimeZone& zone, sys_seconds instant) {
  return year_month_day(floor<days>(sys_seconds(instant + zone.offset_at(instant))));
}

std::optional<sys_seconds> reset_time(std::string_view part, system_clock::time_point now) {
  constexpr std::string_view kResets = "resets ";
  if (!part.starts_with(kResets)) return std::nullopt;
  std::string_view rest = part.substr(kResets.size());
  std::string_view time_text = trimmed(rest);
  std::string_view zone_text;
  if (auto paren = rest.find('('); paren != std::string_view::npos) {
    time_text = trimmed(rest.substr(0, paren));
    zone_text = trimmed(trim_trailing_parens(rest.substr(paren + 1)));
  }
  // A missing or unknown zone falls back to UTC, so the window still gets a reset time.
  TimeZone zone = TimeZone::find(zone_text).value_or(TimeZone::utc());

  std::optional<std::string_view> date_text;
  std::string_view clock_text = time_text;
  if (auto at = time_text.find(" at "); at != std::string_view::npos) {
    date_text = trimmed(time_text.substr(0, at));
    clock_text = trimmed(time_text.substr(at + 4));
  }
  auto clock = read_clock(clock_text);
  if (!clock) return std::nullopt;
  // "Today" has to be the date in the named zone, which can differ from the UTC date.
  const year_month_day today = local_date(zone, floor<seconds>(now));

  if (date_text) {
    // At least three characters must precede the space. Only the first three are compared, so
    // "December 18" reads like "Dec 18".
    auto space = date_text->find(' ');
    if (space == std::string_view::npos || space < 3) return std::nullopt;
    auto month = std::find(kMonths.begin(), kMonths.end(), date_text->substr(0, 3));
    if (month == kMonths.end()) return std::nullopt;
    auto day = read_unsigned(trimmed(date_text->substr(space + 1)));
    // Bounds the value before the narrowing cast; days that a shorter month lacks are caught by
    // date.ok() below.
    if (!day || *day > 31) return std::nullopt;
    const auto month_of = std::chrono::month(static_cast<unsigned>(month - kMonths.begin()) + 1);
    const auto day_of = std::chrono::day(static_cast<unsigned>(*day));
    year_month_day date(today.year(), month_of, day_of);
    if (!date.ok()) return std::nullopt;
    auto candidate = resolve_local(zone, date, *clock);
    if (!candidate) return std::nullopt;
    // The text names no year, so a date more than a day past is taken to mean next year. The
    // one-day margin keeps a reset that has only just happened: seen from noon on December 15,
    // December 14 at 6pm stays, while 11am that day moves on a year.
    if (*candidate < now - days(1)) {
      year_month_day next(today.year() + years(1), month_of, day_of);
      candidate = resolve_local(zone, next, *clock);
    }
    return candidate;
  }
  auto candidate = resolve_local(zone, today, *clock);
  if (!candidate) return std::nullopt;
  // A time equal to now stays today; only an earlier one moves to tomorrow. Going through sys_days
  // carries the extra day across the end of a month or year.
  if (*candidate < now) {
    candidate = resolve_local(zone, year_month_day(sys_days(today) + days(1)), *clock);
  }
  return candidate;
}

std::optional<UsageWindow> read_line(std::string_view raw, system_clock::time_point now) {
  constexpr std::string_view kCurrent = "Current ";
  std::string_view line = trimmed(raw);
  if (line.size() < 8 || !line.starts_with(kCurrent)) return std::nullopt;
  std::string_view rest = line.substr(kCurrent.size());
  // Splits at the first colon, so one inside a later clock time such as "7:30pm" stays in the
  // tail.
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = rest.substr(0, colon);
  std::string_view tail = rest.substr(colon + 1);

  std::string_view name = trimmed(head);
  std::optional<std::string_view> qualifier;
  if (auto open = head.find(" ("); open != std::string_view::npos) {
    name = trimmed(head.substr(0, open));
    qualifier = trimmed(trim_trailing_parens(head.substr(open + 2)));
  }
  if (name != "session" && name != "week") return std::nullopt;

  UsageWindow window;
  window.kind = std::string(name);
  // "all models" means the window has no restriction, so the scope is left empty.
  if (qualifier && text::ascii_lowercase(*qualifier) != "all models")
    window.scope = std::string(*qualifier);

  std::string_view usage = trimmed(tail);
  std::optional<std::string_view> reset;
  if (auto dot = tail.find(kMiddleDot); dot != std::string_view::npos) {
    usage = trimmed(tail.substr(0, dot));
    reset = trimmed(tail.substr(dot + kMiddleDot.size()));
  }
  // Without a "%" the whole usage text must read as a number, or the line is dropped.
  auto percent = read_float(trimmed(usage.substr(0, usage.find('%'))));
  if (!percent) return std::nullopt;
  window.used_percent = *percent;
  if (reset) {
    if (auto at = reset_time(*reset, now))
      window.resets_at = duration_cast<milliseconds>(at->time_since_epoch()).count();
  }
  return window;
}

}  // namespace

std::optional<TimeZone> TimeZone::find(std::string_view name) {
  // With no zone database on this system every zone reads as UTC.
  const date::time_zone* zone = time_zone::find(name);
  // Must not wrap the null pointer: TimeZone treats null as UTC, and callers could no longer tell
  // an unknown name from a real zone.
  if (zone == nullptr) return std::nullopt;
  return TimeZone(zone);
}

seconds TimeZone::offset_at(sys_seconds instant) const {
  if (zone_ == nullptr) return seconds(0);
  return zone_->get_info(date::sys_seconds(instant.time_since_epoch())).offset;
}

std::optional<sys_seconds> resolve_local(const TimeZone& zone, year_month_day date,
                                         seconds time_of_day) {
  // Converting a date that does not exist would silently give another day, such as March 1 for
  // February 29, 2025.
  if (!date.ok()) return std::nullopt;
  // Local time is counted as if it were UTC and corrected by the offset afterwards: 10:00 in a
  // zone at +3 hours becomes 07:00 UTC.
  const seconds local = sys_days(date).time_since_epoch() + time_of_day;
  if (zone.zone_ == nullptr) return sys_seconds(local);
  auto info = zone.zone_->get_info(date::local_seconds(local));
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // Unique, or an overlap whose first period gives the earlier instant.
  return sys_seconds(local - info.first.offset);
}

std::vector<UsageWindow> parse_claude_usage(std::string_view text, system_clock::time_point now) {
  std::vector<UsageWindow> windows;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // `line` must be taken before `text` moves on. A last line without a newline empties `text`,
    // which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto window = read_line(line, now)) windows.push_back(std::move(*window));
  }
  return windows;
}

}  // namespace yw::agent::limits
