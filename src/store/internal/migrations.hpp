// migrations.hpp: the numbered schema steps of "yarro-wells.db" and their runner, plus the
// compaction made at open. The list only grows: released files are at one of its versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "store/internal/sqlite.hpp"

namespace yw::store::internal {

inline constexpr std::int64_t kSchemaVersion = 23;

// Step n is element n - 1.
std::span<const std::string_view> migration_steps();

// Applies the steps after `from_version` up to and including `through`, one transaction per
// step with its column repairs and version update. A version is counted as unsigned, so one
// below 0 runs nothing, like one at or above `through`.
Result<void> migrate(Connection& connection, std::int64_t from_version,
                     std::int64_t through = kSchemaVersion);

// More than a quarter of the pages free, and more than 16 MiB of them.
bool should_compact(std::int64_t free_pages, std::int64_t page_count, std::int64_t page_size);
Result<void> compact_if_needed(Connection& connection);

}  // namespace yw::store::internal
