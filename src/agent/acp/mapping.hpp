// mapping.hpp: Agent Client Protocol shapes as our own records: tool calls and their
// updates as timeline details, automatic permission decisions by access mode, the option
// that answers a permission request, error texts and the MCP server list of a new session.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/acp/permission_option.hpp"
#include "agent/acp/rpc_error.hpp"
#include "agent/mcp_server_spec.hpp"
#include "json/value.hpp"
#include "protocol/enums.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/tool_call.hpp"

namespace yw::agent::acp {

// The detail of a new tool call of `kind` ("execute", "read", "edit", ...).
protocol::ToolDetail tool_call(std::string_view kind, const json::Value& call);

// `detail` after a "tool_call_update": a diff replaces any detail; a shell takes a new
// command and exit code; an other takes a new title as its input.
protocol::ToolDetail tool_detail_from_update(protocol::ToolDetail detail, const json::Value& update);

// The output an update carries: its content texts, else its "rawOutput".
std::optional<std::string> apply_tool_call_update(const json::Value& update);

// allow or deny without asking, by access mode and tool kind; nothing means ask the user.
std::optional<protocol::PermissionDecision> auto_permission(protocol::AccessMode mode, std::string_view kind);

// {"optionId": ..., "outcome": "selected"} for the option matching `decision`, else
// {"outcome": "cancelled"}.
json::Value choose_permission_option(std::span<const AcpPermissionOption> options,
                                     const protocol::PermissionDecision& decision);

// The text of a "text", "resource" or "resource_link" content block.
std::optional<std::string> content_block_text(const json::Value& block);

// The error text for an agent's error answer; a sign-in problem names the agent `provider_id`
// and says how to sign in.
std::string rpc_error(std::string_view provider_id, const AcpRpcError& error);

// The "mcpServers" of "session/new", one object per server.
std::vector<json::Value> mcp_servers_json(std::span<const McpServerSpec> servers);

// Inner readings, shared by the ones above.
std::optional<std::string> command_text(const json::Value& raw_input);
std::optional<std::string> tool_path(const json::Value& call);
std::optional<protocol::ToolDetail> diff_detail(const json::Value& call);
std::optional<std::string> content_texts(const json::Value& update);

}  // namespace yw::agent::acp
