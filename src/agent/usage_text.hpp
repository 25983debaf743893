// usage_text.hpp: reading the usage windows out of the text that Claude Code's "/usage"
// prints, with reset times given in the user's IANA time zone.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/usage_limits.hpp"

namespace date {
class time_zone;
}  // namespace date

namespace yw::agent::limits {

// A zone of the system's time zone database, or UTC.
class TimeZone final {
 public:
  // The zone named exactly `name` among the loaded zone names; the name is never used as a
  // path. Nothing for an unknown name (or when the system has no zone database).
  static std::optional<TimeZone> find(std::string_view name);
  static TimeZone utc() { return TimeZone(nullptr); }

  std::chrono::seconds offset_at(std::chrono::sys_seconds instant) const;

 private:
  friend std::optional<std::chrono::sys_seconds> resolve_local(const TimeZone&,
                                                               std::chrono::year_month_day,
                                                               std::chrono::seconds);
  explicit TimeZone(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* zone_;  // null for UTC
};

// The earliest instant with that local date and time of day in `zone`: in a daylight-saving
// overlap the earlier one; nothing in a gap or for a date that does not exist.
std::optional<std::chrono::sys_seconds> resolve_local(const TimeZone& zone,
                                                      std::chrono::year_month_day date,
                                                      std::chrono::seconds time_of_day);

// Windows from the lines "Current session: 23% used · resets 6pm" and "Current week
// (Sonnet only): 2% used · resets Dec 18 at 10am (Europe/Istanbul)"; other lines are
// skipped. A reset time that cannot be read leaves the window without one.
std::vector<protocol::UsageWindow> parse_claude_usage(std::string_view text,
                                            std::chrono::system_clock::time_point now);

}  // namespace yw::agent::limits
