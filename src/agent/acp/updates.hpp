// updates.hpp: an ACP agent's "session/update" notifications and "session/request_permission"
// requests as provider events: streamed text, tool calls, the plan, notices, the running cost,
// and permission requests, of which the access mode settles some without asking.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/acp/session.hpp"
#include "protocol/todo_item.hpp"

namespace yw::agent::acp {

// The value at "/params/update" of one "session/update".
Task<void> handle_update(AcpShared& shared, const json::Value& update);

// One "session/request_permission": answered at once when the access mode decides it, else
// recorded and reported as PermissionRequested.
Task<void> handle_permission_request(AcpShared& shared, process::AgentProcess& process, json::Value id,
                                     json::Value params);

// A tool call that the agent reports as completed or failed.
Task<void> finish_tool_call(AcpShared& shared, const std::string& call_id, protocol::ToolDetail detail,
                            const json::Value& update);

// The entries of a "plan" update.
std::vector<protocol::TodoItem> plan_todos(std::span<const json::Value> entries);

// An element of a permission request's "options" with text "optionId" and "kind".
std::optional<AcpPermissionOption> permission_option(const json::Value& element);

}  // namespace yw::agent::acp
