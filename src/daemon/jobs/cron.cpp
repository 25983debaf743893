/*
 * Parses five-field cron patterns into sets of allowed minutes, hours, days, months and weekdays,
 * and finds the next local time that fits them. CronExpr::parse expands a preset, splits the text
 * into words and gives each to a CronParser, which fills in the one shared CronExpr; the first
 * mistake ends the parse with an error text. next_match then goes from coarse to fine, month, day,
 * hour, minute, and starts its checks again after every jump. Times are bare calendar fields, and
 * no time zone is applied here.
 */
#include "daemon/jobs/cron.hpp"

#include <date/date.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace yw::daemon::jobs {
namespace {

// The order is that of the fields in a pattern and of the rows in kRules; both are reached by
// casting between this enum and an index.
enum class Field { kMinute, kHour, kDay, kMonth, kWeekday };

struct FieldRule {
  std::string_view name;
  unsigned min;
  unsigned max;
};

// Both bounds are inclusive. Weekdays run to 7 because 0 and 7 both stand for Sunday.
constexpr FieldRule kRules[] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day of month", 1, 31}, {"month", 1, 12}, {"day of week", 0, 7},
};

constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
// The index is the weekday number, Sunday being 0, the same numbering that weekday_of() returns.
constexpr std::string_view kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr std::string_view kComponentError = "Component error: ";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty parts, so "1,,2" gives three and item() can refuse the middle one. The parts are
// views into `text`.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// Leap years are taken care of by the date library: February 2024 gives 29.
unsigned last_day_of(int year, unsigned month) {
  return static_cast<unsigned>(
      date::year_month_day_last(date::year(year), date::month_day_last(date::month(month))).day());
}

unsigned weekday_of(int year, unsigned month, unsigned day) {
  return date::weekday(date::sys_days(date::year(year) / date::month(month) / date::day(day))).c_encoding();
}

// The weekday closest to `day` without leaving the month; none when the month is shorter.
std::optional<unsigned> nearest_weekday(int year, unsigned month, unsigned day) {
  unsigned last = last_day_of(year, month);
  // So 31W matches nothing in a month of 30 days, instead of slipping to the 30th.
  if (day > last) return std::nullopt;
  unsigned wd = weekday_of(year, month, day);
  // Saturday goes back to Friday, except on the 1st, where Friday lies in the previous month; then
  // it is Monday the 3rd.
  if (wd == 6) return day == 1 ? day + 2 : day - 1;
  // Sunday goes on to Monday, except on the last day, where it is the Friday two days before:
  // Sunday the 31st gives the 29th.
  if (wd == 0) return day == last ? day - 2 : day + 1;
  return day;
}

}  // namespace

// Made anew for each field, but all of them write into the same CronExpr. Bits set before an error
// stay set, which does no harm as CronExpr::parse then drops the whole expression.
struct CronParser {
  Field field;
  CronExpr& expr;

  const FieldRule& rule() const { return kRules[static_cast<int>(field)]; }

  std::string component(std::string_view what) const { return std::string(kComponentError) + std::string(what); }

  // Takes whole texts only: a sign, trailing characters, an empty text or a number too big for
  // unsigned all give none.
  std::optional<unsigned> number(std::string_view text) const {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
  }

  // A number or, in the month and weekday fields, a three-letter name.
  std::expected<unsigned, std::string> value(std::string_view text) const {
    std::optional<unsigned> got = number(text);
    if (!got) {
      std::string name = lower(text);
      if (field == Field::kMonth) {
        for (unsigned i = 0; i < 12; ++i)
          if (name == kMonthNames[i]) got = i + 1;
      } else if (field == Field::kWeekday) {
        for (unsigned i = 0; i < 7; ++i)
          if (name == kWeekdayNames[i]) got = i;
      }
      if (!got) return std::unexpected(component("Invalid value " + std::string(text) + " for " + std::string(rule().name) + "."));
    }
    // Names go through this check as well, though only numbers can fail it.
    if (*got < rule().min || *got > rule().max)
      return std::unexpected(component("Value " + std::to_string(*got) + " out of range for " + std::string(rule().name) +
                                       " (" + std::to_string(rule().min) + "-" + std::to_string(rule().max) + ")."));
    return *got;
  }

  void set(unsigned v) {
    switch (field) {
      case Field::kMinute: expr.minutes_.set(v); break;
      case Field::kHour: expr.hours_.set(v); break;
      case Field::kDay: expr.days_.set(v); break;
      case Field::kMonth: expr.months_.set(v); break;
      // Folds 7 onto 0, so Sunday has a single bit.
      case Field::kWeekday: expr.weekdays_.set(v % 7); break;
    }
  }

  bool is_value(std::string_view text) const { return !text.empty() && value(text).has_value(); }

  // Reads one part of a comma list. The forms with #, L and W are tried first, as each goes into a
  // set of its own that matches_day() works out per month; whatever is left is a plain value,
  // range or step.
  std::expected<void, std::string> item(std::string_view text) {
    // Must come first: back() and the size() - 1 below need at least one character.
    if (text.empty()) return std::unexpected(component("Empty value in " + std::string(rule().name) + "."));
    if (text.find('#') != std::string_view::npos) {
      if (field != Field::kWeekday) return std::unexpected(component("Nth specifier # not allowed in the current field."));
      auto parts = split(text, '#');
      if (parts.size() != 2) return std::unexpected(component("Invalid Nth specifier " + std::string(text) + "."));
      auto day = value(parts[0]);
      if (!day) return std::unexpected(day.error());
      std::optional<unsigned> n = number(parts[1]);
      if (!n || *n < 1 || *n > 5)
        return std::unexpected(component("Nth specifier must be between 1 and 5 in " + std::string(text) + "."));
      // The index is which occurrence in the month: mon#2 sets bit 1 in nth_[2].
      expr.nth_[*n].set(*day % 7);
      return {};
    }
    const char end = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    const std::string_view head = text.substr(0, text.size() - 1);
    // A final L is special only when alone, after a number, or after a weekday name as in friL.
    // This leaves "jul" in the month field to be read as a name. A number out of range, such as
    // 9L, still enters here and gets the range error from value().
    if (end == 'L' && (head.empty() || (number(head) || (field == Field::kWeekday && is_value(head))))) {
      if (field == Field::kDay && head.empty()) {
        expr.last_day_ = true;
        return {};
      }
      if (field == Field::kWeekday && !head.empty()) {
        auto day = value(head);
        if (!day) return std::unexpected(day.error());
        expr.last_weekday_.set(*day % 7);
        return {};
      }
      if (field == Field::kDay || field == Field::kWeekday)
        return std::unexpected(component("Invalid use of L in " + std::string(rule().name) + ": " + std::string(text) + "."));
      return std::unexpected(component("L not allowed in the current field."));
    }
    if (end == 'W' && number(head)) {
      if (field != Field::kDay) return std::unexpected(component("W not allowed in the current field."));
      auto day = value(head);
      if (!day) return std::unexpected(day.error());
      expr.nearest_.set(*day);
      return {};
    }

    // [*|a|a-b][/step]
    auto slash = split(text, '/');
    if (slash.size() > 2) return std::unexpected(component("Invalid step in " + std::string(text) + "."));
    unsigned step = 1;
    if (slash.size() == 2) {
      std::optional<unsigned> s = number(slash[1]);
      if (!s || *s == 0 || *s > rule().max)
        return std::unexpected(component("Invalid step " + std::string(slash[1]) + " for " + std::string(rule().name) + "."));
      step = *s;
    }
    unsigned from = rule().min;
    // An open end stops at 6 for weekdays, so 1/2 gives 1, 3 and 5; going on to 7 would add
    // Sunday.
    unsigned to = field == Field::kWeekday ? 6 : rule().max;
    if (slash[0] != "*") {
      auto range = split(slash[0], '-');
      if (range.size() > 2) return std::unexpected(component("Invalid range " + std::string(slash[0]) + "."));
      auto a = value(range[0]);
      if (!a) return std::unexpected(a.error());
      from = *a;
      // A single value with a step runs to the end of the field: 5/15 in minutes gives 5, 20, 35
      // and 50. Without a step it is just itself.
      to = slash.size() == 2 ? to : *a;
      if (range.size() == 2) {
        auto b = value(range[1]);
        if (!b) return std::unexpected(b.error());
        to = *b;
        // Ranges do not wrap around: fri-sun is 5 to 0 and is refused, while 5-7 covers Friday to
        // Sunday.
        if (to < from)
          return std::unexpected(component("Invalid range " + std::string(slash[0]) + " for " + std::string(rule().name) + "."));
      }
    }
    // Bits are only ever added, so overlapping parts such as 1-5,3 combine without conflict.
    for (unsigned v = from; v <= to; v += step) set(v);
    return {};
  }

  std::expected<void, std::string> parse(std::string_view text) {
    for (std::string_view part : split(text, ',')) {
      auto ok = item(part);
      if (!ok) return ok;
    }
    return {};
  }
};

std::expected<CronExpr, std::string> CronExpr::parse(std::string_view text) {
  text = yw::text::trim(text);
  if (text.empty()) return std::unexpected("CronPattern cannot be an empty string.");
  // Declared out here because `text`, and later `fields`, are views into it and must not outlive
  // it.
  std::string expanded;
  if (text.starts_with('@')) {
    std::string name = lower(text.substr(1));
    if (name == "yearly" || name == "annually") expanded = "0 0 1 1 *";
    else if (name == "monthly") expanded = "0 0 1 * *";
    else if (name == "weekly") expanded = "0 0 * * 0";
    else if (name == "daily") expanded = "0 0 * * *";
    else if (name == "hourly") expanded = "0 * * * *";
    else return std::unexpected("Invalid pattern: Unknown preset " + std::string(text) + ".");
    text = expanded;
  }
  std::vector<std::string_view> fields = words(text);
  // Six fields get a message of their own, since the form with seconds exists but is not accepted.
  if (fields.size() == 6)
    return std::unexpected("Invalid pattern: Pattern must consist of five fields, seconds are not allowed by configuration.");
  if (fields.size() != 5)
    return std::unexpected(
        "Invalid pattern: Pattern must consist of five or six fields (minute, hour, day, month, day of week, and "
        "optional second).");
  for (std::string_view f : fields)
    for (char c : f)
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("*,-/#").find(c) == std::string_view::npos)
        return std::unexpected("Pattern contains illegal characters: " + std::string(f));

  CronExpr expr;
  for (int i = 0; i < 5; ++i) {
    CronParser parser{static_cast<Field>(i), expr};
    auto ok = parser.parse(fields[static_cast<std::size_t>(i)]);
    if (!ok) return std::unexpected(ok.error());
  }
  expr.day_star_ = fields[2] == "*";
  expr.weekday_star_ = fields[4] == "*";
  return expr;
}

// Needs a date that exists, with `day` counted from 1.
bool CronExpr::matches_day(int year, unsigned month, unsigned day) const {
  auto by_day = [&] {
    if (days_.test(day)) return true;
    unsigned last = last_day_of(year, month);
    if (last_day_ && day == last) return true;
    // Every W day is tried, because the match may fall beside the day named: if the 15th is a
    // Saturday, 15W matches the 14th. A month too short for `n` gives none, which equals no day.
    for (unsigned n = 1; n <= 31; ++n)
      if (nearest_.test(n) && nearest_weekday(year, month, n) == day) return true;
    return false;
  };
  auto by_weekday = [&] {
    unsigned wd = weekday_of(year, month, day);
    if (weekdays_.test(wd)) return true;
    // The last of its weekday has no same weekday left after it: in a month of 31 days that means
    // the 25th to the 31st.
    if (last_weekday_.test(wd) && day + 7 > last_day_of(year, month)) return true;
    // Days 1 to 7 are the first of their weekday, 8 to 14 the second: the 15th gives 14 / 7 + 1 =
    // 3. Day 31 gives 5, the highest index used.
    return nth_[(day - 1) / 7 + 1].test(wd);
  };
  // Both restricted: either may match. One of them `*`: only the other restricts.
  if (!day_star_ && !weekday_star_) return by_day() || by_weekday();
  if (!day_star_) return by_day();
  if (!weekday_star_) return by_weekday();
  return true;
}

// The start itself counts: a time that already fits, at second 0, comes straight back, so a caller
// that wants a later one must start later. With 30 9 * * 1-5 from Friday 10:00, no hour is left
// that day, Saturday and Sunday fail, and Monday goes to 09:00 and then 09:30.
std::expected<LocalTime, std::string> CronExpr::next_match(LocalTime t) const {
  auto next_day = [&t] {
    // Moving a larger field on resets the smaller ones, or early times on the new day would be
    // skipped.
    t.hour = t.minute = t.second = t.millis = 0;
    if (++t.day > last_day_of(t.year, t.month)) {
      t.day = 1;
      if (++t.month > 12) {
        t.month = 1;
        ++t.year;
      }
    }
  };
  auto next_hour = [&] {
    t.minute = t.second = t.millis = 0;
    if (++t.hour > 23) next_day();
  };
  for (;;) {
    // Ends the search for patterns that parse but never come true, such as 0 0 30 2 *.
    if (t.year >= kCronSearchEndYear) return std::unexpected("CronScheduler time search limit exceeded.");
    if (!months_.test(t.month)) {
      // A month that is not allowed is skipped whole, without testing its days.
      t.day = 1;
      t.hour = t.minute = t.second = t.millis = 0;
      if (++t.month > 12) {
        t.month = 1;
        ++t.year;
      }
      continue;
    }
    if (!matches_day(t.year, t.month, t.day)) {
      next_day();
      continue;
    }
    if (!hours_.test(t.hour)) {
      // Looks only at later hours of the same day; when none is allowed, the day is over and the
      // new one has to pass the month and day checks again.
      unsigned h = t.hour + 1;
      while (h < 24 && !hours_.test(h)) ++h;
      if (h == 24) next_day();
      else {
        t.hour = h;
        t.minute = t.second = t.millis = 0;
      }
      // Back to the top, so the minute is next judged against the new hour or day.
      continue;
    }
    if (!minutes_.test(t.minute)) {
      unsigned m = t.minute + 1;
      while (m < 60 && !minutes_.test(m)) ++m;
      // No allowed minute is left in this hour. next_hour() may roll into the next day, month or
      // year.
      if (m == 60) next_hour();
      else {
        t.minute = m;
        t.second = t.millis = 0;
      }
      continue;
    }
    // The minute fits but has already begun, so it is too late for it: 10:30:20 becomes 10:31:00,
    // which is then checked like any other time.
    if (t.second != 0) {
      t.second = t.millis = 0;
      if (++t.minute > 59) next_hour();
      continue;
    }
    return t;
  }
}

}  // namespace yw::daemon::jobs
