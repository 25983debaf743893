// zones.hpp: a phone's own clock. Phones name their time zone with an IANA name; the names are
// looked up exactly (case included, links too) in the system's zone database, never as paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace yw::daemon::zones {

struct LocalClock {
  std::string date;           // "%Y-%m-%d"
  std::uint32_t minute = 0;   // of the day, 0 to 1439
};

// The wall clock at `unix_ms` in the zone `name`; in the computer's own zone when the name is
// empty or names no zone. None when the time cannot be shown.
std::optional<LocalClock> local_clock(std::string_view name, std::int64_t unix_ms);

// The first local 08:00 after `now_ms` in the zone `name` (a skipped 08:00 moves on minute by
// minute up to 10:59; a repeated one counts at its later instant).
Result<std::int64_t> next_local_eight(std::string_view name, std::int64_t now_ms);

}  // namespace yw::daemon::zones
