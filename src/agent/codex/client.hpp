// client.hpp: the client side of a Codex app-server session: the state the session
// shares with its output reader, our requests and the matching of their answers, and the
// reader that turns the app server's notifications and requests into provider events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/codex/mapping.hpp"
#include "agent/event_channel.hpp"
#include "agent/process.hpp"
#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "json/value.hpp"
#include "protocol/enums.hpp"
#include "protocol/todo_item.hpp"
#include "protocol/tool_call.hpp"

namespace yw::agent::internal {
template <class Reply>
class ReplySender;
class StartGate;
}  // namespace yw::agent::internal

namespace yw::agent::codex {

using namespace std::chrono_literals;

struct TokenCounts {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cached_input;
  friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// A request of the app server that waits for the user's answer.
struct ServerRequest {
  json::Value rpc_id;  // replied to exactly as it came
  std::string method;
  json::Value params;  // file-change approvals carry the item's changes as "_file_changes"
};

struct CodexTurnState {
  TokenCounts usage_total;     // the thread's totals as last reported
  TokenCounts usage_at_start;  // the totals when the running turn started
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<protocol::AccessMode> access_mode;  // none counts as ask
  std::map<std::string, std::uint64_t> summary_index;         // by reasoning item id
  std::map<std::string, protocol::ToolDetail> tool_details;   // started, not finished, by call id
  std::map<std::string, json::Value> file_changes;            // "changes" of started file changes
  bool running = false;
  bool interrupt_requested = false;
  bool usage_seen = false;  // a total arrived since the turn started
};

// An answer's "result", or the error's text.
using CodexReply = std::expected<json::Value, std::string>;

// Shared by the session's operations and its reader. Each mutex guards the member after it
// and is held only for a short step, never across a wait.
struct CodexShared {
  std::string request_prefix;  // "codex-" and eight hex digits and "-"
  EventSender events;
  // Set when the start fails: the actor never got the session, so nothing more reaches it.
  std::atomic<bool> disowned{false};
  std::shared_ptr<internal::StartGate> start_gate;  // none for a session made without a start
  std::chrono::milliseconds request_limit = 120s;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex pending_mutex;
  std::map<std::uint64_t, std::shared_ptr<internal::ReplySender<CodexReply>>> pending;

  std::mutex server_requests_mutex;
  std::map<std::string, ServerRequest> server_requests;  // by request id

  std::mutex turn_mutex;
  CodexTurnState turn;
};

// Sends one request and waits up to request_limit for its answer. A failed write is returned
// unchanged; every other failure names the method ("model/list: no answer within 120s").
Task<Result<json::Value>> request(std::shared_ptr<CodexShared> shared,
                                  std::shared_ptr<process::AgentProcess> process, std::string_view method,
                                  json::Value params);

// The reader task of a session: runs until the app server's output ends, then fails the
// waiting requests, ends a running turn and reports Exited.
Task<void> read_loop(process::AgentOutput output, std::shared_ptr<CodexShared> shared,
                     std::shared_ptr<process::AgentProcess> process);

// One incoming message, finished (events sent, replies written) before the next is read.
Task<void> handle_message(CodexShared& shared, process::AgentProcess& process, json::Value message);

// "item/started" (completed false) and "item/completed".
Task<void> handle_item(CodexShared& shared, const json::Value& item, std::string_view turn_id, bool completed);

// Empties server_requests, reporting each as resolved.
Task<void> resolve_server_requests(CodexShared& shared);

// Waits for room; dropped when the actor is gone or never got the session.
Task<void> emit(CodexShared& shared, ProviderEvent event);

// The entries of a "turn/plan/updated" plan.
std::vector<protocol::TodoItem> plan_todos(std::span<const json::Value> entries);

struct FileChangeCall {
  std::string call_id;  // item id, ":file:", path
  ItemToolCall call;
};
// One change of a file-change item as a tool call of its own; nothing for a change without
// a path.
std::optional<FileChangeCall> file_change_call(std::string_view item_id, const json::Value& item,
                                               const json::Value& change);

// The member `key` of `value` when it is a non-negative whole number.
std::optional<std::uint64_t> json_u64(const json::Value* value, std::string_view key);

}  // namespace yw::agent::codex
