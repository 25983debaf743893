// agent_row.hpp: reading the two JSON columns of an agent's row. A column that does not read
// must not stop the agent from loading, so it falls back to the empty value; the fallback is
// logged at warn, once per agent and column, so lost totals never go unnoticed.
#pragma once

#include <string_view>

#include "protocol/live_state.hpp"
#include "protocol/usage_totals.hpp"

namespace yw::protocol {

// `usage_json`: all-zero totals when the text does not read. The column's default "{}" (no
// usage stored yet) gives the same without a warning.
UsageTotals usage_from_row(std::string_view agent_id, std::string_view text);

// `live_json`: the empty live state when the text does not read.
LiveState live_state_from_row(std::string_view agent_id, std::string_view text);

}  // namespace yw::protocol
