// control.hpp: the control channel of a Claude Code session. Our requests carry ids
// "yw-N" and wait for Claude Code's control_response; Claude Code's own requests get a
// control_response line from us.
#pragma once

#include <string>
#include <string_view>

#include "agent/claude/session.hpp"
#include "agent/process.hpp"
#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "json/value.hpp"
#include "protocol/enums.hpp"

namespace yw::agent::claude {

// Sends `request` (an object with its "subtype") and waits for the answer's value. The
// waiter is registered before the line is written, so an immediate answer is not lost.
Task<Result<json::Value>> control_request(const ClaudeSession& session, json::Value request);

// Switches Claude Code's permission mode; only success records the new mode.
Task<Result<void>> set_permission_mode(const ClaudeSession& session, protocol::AccessMode mode);

// Answers Claude Code's request `request_id` with a success value or an error text.
Task<Result<void>> send_control_response(process::AgentProcess& process, std::string request_id,
                                         ControlOutcome outcome);

// Hands an incoming control_response to its waiting request; anything else is ignored.
void deliver_control_response(ClaudeShared& shared, const json::Value& message);

// Every waiting request gets `error` as Claude Code's answer.
void fail_pending_controls(ClaudeShared& shared, std::string_view error);

}  // namespace yw::agent::claude
