// cron.hpp: five-field cron expressions (minute, hour, day of month, month, day of week) with
// the L, # and W extensions and the @ presets, matched against local wall-clock times.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace yw::daemon::jobs {

// A local date and time, second-exact, with the milliseconds carried along.
struct LocalTime {
  int year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned millis = 0;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// Searching gives up at this year.
inline constexpr int kCronSearchEndYear = 5000;

class CronExpr final {
 public:
  // Fails with the parser's message ("CronPattern cannot be an empty string.", "Invalid
  // pattern: ...", "Pattern contains illegal characters: ...", "Component error: ...").
  static std::expected<CronExpr, std::string> parse(std::string_view text);

  // The earliest local time at or after `from` that matches (second 0), or the search-limit
  // message once the year kCronSearchEndYear is reached. Fields below the one that had to
  // move are reset, the milliseconds included.
  std::expected<LocalTime, std::string> next_match(LocalTime from) const;

  bool matches_day(int year, unsigned month, unsigned day) const;

 private:
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;         // 1-31
  std::bitset<13> months_;       // 1-12
  std::bitset<7> weekdays_;      // 0 is Sunday
  bool last_day_ = false;        // L in the day-of-month field
  std::bitset<32> nearest_;      // nW: the weekday closest to day n
  std::bitset<7> last_weekday_;  // dL: the last such weekday of the month
  std::array<std::bitset<7>, 6> nth_{};  // d#n, n 1-5
  bool day_star_ = true;
  bool weekday_star_ = true;

  friend struct CronParser;
};

}  // namespace yw::daemon::jobs
