// schedule.hpp: when a routine runs next. Cron schedules follow the wall clock of their IANA
// zone, taken from the system's zone database; names are looked up in the loaded list only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "protocol/job.hpp"

namespace yw::daemon::jobs::schedule {

// The next run strictly after `after` (Unix ms); none for a manual schedule or a passed
// instant. In a repeated local hour the earlier instant is taken unless it is not after
// `after`; in a skipped hour, the first local time that exists.
Result<std::optional<std::int64_t>> next_run_after(const protocol::Schedule& schedule, std::int64_t after);

// Up to `count` strictly increasing run times from now on.
Result<std::vector<std::int64_t>> upcoming_runs(const protocol::Schedule& schedule, std::size_t count);

// For a cron schedule: that the expression parses and the zone exists (the texts of
// next_run_after). Nothing to check for the others.
Result<void> check(const protocol::Schedule& schedule);

}  // namespace yw::daemon::jobs::schedule
