// timeline_rows.hpp: what the timeline's readers and writers share with the end of a turn and
// the start-up clean-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "protocol/timeline_item.hpp"
#include "store/store.hpp"

namespace yw::store::internal {

// An item's seq or pos as an SQLite integer; a number above 2^63 - 1 fails, as SQLite cannot
// keep it.
Result<std::int64_t> to_sql_integer(std::uint64_t value);

// The item of a stored row, its pos taken from the row's column; none when the JSON does not
// read.
std::optional<protocol::TimelineItem> decode_timeline_row(std::string_view json, std::int64_t pos);

// Closes, in each timeline of an agent that the previous run left starting, running or waiting
// for input, the turn it left open. Fails only when the agents cannot be listed; a timeline that
// cannot be closed is logged and left as it is.
Result<void> close_interrupted_turns(const Store& store);

}  // namespace yw::store::internal
