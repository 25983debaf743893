// client.hpp: the JSON-RPC side of an ACP session: our requests and the matching of their
// answers, the reader that dispatches every line the agent writes, the answers to requests we
// do not serve, and the task that waits for a prompt's end and reports how the turn ended.
#pragma once

#include <memory>
#include <string_view>

#include "agent/acp/session.hpp"

namespace yw::agent::internal {
template <class Reply>
struct ReplyReceiver;
}  // namespace yw::agent::internal

namespace yw::agent::acp {

// Sends one request and waits up to request_limit for its answer. Failures name the method:
// "session/new: " and the agent's message (with its code), ": no answer within 120s", ": the
// agent exited (" and its last error lines ")", or the write's error.
Task<AcpReply> request(std::shared_ptr<AcpShared> shared, std::shared_ptr<process::AgentProcess> process,
                       std::string_view method, json::Value params);

// {"jsonrpc": "2.0", "id": id, "result": result} as one line.
Task<Result<void>> send_result(process::AgentProcess& process, json::Value id, json::Value result);

// The reader task: runs until the agent's output ends, then fails the waiting requests,
// resolves open permission requests, ends a running turn and reports Exited.
Task<void> read_loop(process::AgentOutput output, std::shared_ptr<AcpShared> shared,
                     std::shared_ptr<process::AgentProcess> process);

// One message from the agent, finished before the next line is read.
Task<void> handle_message(AcpShared& shared, process::AgentProcess& process, json::Value message);

// The turn task of one prompt: waits (without a limit) for the prompt's answer and reports
// TurnEnded, unless the reader already ended the turn when the output ended.
Task<void> await_turn(std::shared_ptr<AcpShared> shared, internal::ReplyReceiver<AcpReply> reply);

}  // namespace yw::agent::acp
