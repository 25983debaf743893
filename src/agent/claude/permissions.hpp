// permissions.hpp: Claude Code's own control requests and the user's answers to them.
// Requests that need no person are answered at once; the rest wait in the session's table
// until the user decides.
#pragma once

#include <string>

#include "agent/claude/session.hpp"
#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "json/value.hpp"
#include "protocol/permission_decision.hpp"

namespace yw::agent::claude {

// A "control_request" message from Claude Code: can_use_tool, hook_callback or another.
Task<void> handle_control_request(const json::Value& message, const ClaudeSession& session);

// A "control_cancel_request": the request is withdrawn.
Task<void> handle_cancel_request(const json::Value& message, ClaudeShared& shared);

// Writes the user's decision for a pending request and, for an approved plan in plan mode,
// leaves plan mode.
Task<Result<void>> answer(const ClaudeSession& session, std::string request_id,
                          protocol::PermissionDecision decision);

// The "response" value of the reply to `pending` for `decision`.
json::Value decision_reply(const ClaudePendingPermission& pending, const protocol::PermissionDecision& decision);

}  // namespace yw::agent::claude
