// agent_columns.hpp: the one reader and the one writer of agent rows, shared by the agent
// queries and by the end of a turn, which saves the agent inside its own transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "protocol/agent_summary.hpp"
#include "store/internal/sqlite.hpp"

namespace yw::store::internal {

// Columns 0 to 18 of every agent query; client_request_id (16) is selected but not read.
inline constexpr std::string_view kAgentColumns =
    "id, provider, title, cwd, model, effort, mode, status, session_ref, preview, last_error, "
    "job_id, usage_json, created_at, updated_at, archived_at, client_request_id, live_json, "
    "short_name";

// A background task that ended this long ago is no longer listed.
inline constexpr std::int64_t kEndedTaskKeptMs = 600'000;

// The record of columns 0 to 18, with `queued` empty. `now_ms` decides which ended background
// tasks are still shown.
Result<protocol::AgentSummary> decode_agent_row(const Statement& row, std::int64_t now_ms);

// Saves every column the agent may change, on a connection whose lock the caller holds.
Result<void> update_agent_row(Connection& connection, const protocol::AgentSummary& agent);

}  // namespace yw::store::internal
