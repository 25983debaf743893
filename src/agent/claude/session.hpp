// session.hpp: one running Claude Code session: the state its operations share with
// the output reader, the session's operations behind the provider handle, and its start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event_channel.hpp"
#include "agent/process.hpp"
#include "agent/provider.hpp"
#include "json/value.hpp"
#include "protocol/claude_cost_baseline.hpp"
#include "protocol/enums.hpp"
#include "protocol/permission_kind.hpp"
#include "protocol/tool_call.hpp"

namespace yw::agent::internal {
class StartGate;
}  // namespace yw::agent::internal

namespace yw::agent::claude {

// The per-session bookkeeping of the reader and the operations.
struct ClaudeTurnState {
  std::optional<protocol::ClaudeCostBaseline> cost_baseline{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};  // as started; Claude Code takes no other until restarted
  std::optional<std::string> stream_message_id{};
  std::map<std::string, std::uint64_t> block_counts{};  // per assistant message id, this turn
  std::map<std::string, protocol::ToolDetail> tool_details{};  // calls not yet finished
  std::set<std::string> todo_call_ids{};
  std::map<std::string, std::string> task_calls{};  // background task id to tool_use id
  bool turn_active = false;
  bool init_seen = false;            // system init came in this turn
  bool interrupt_pending = false;    // asked before system init; sent when it comes
  bool interrupt_requested = false;  // the turn's end counts as interrupted
  protocol::AccessMode access_mode = protocol::AccessMode::kAsk;
};

// A can_use_tool request waiting for the user.
struct ClaudePendingPermission {
  json::Value input{};                        // as Claude Code sent it
  std::optional<json::Value> suggestions{};  // "permission_suggestions", absent when null
  protocol::PermissionKind kind = protocol::PermissionKind::kTool;
  friend bool operator==(const ClaudePendingPermission&, const ClaudePendingPermission&) = default;
};

// A control request's answer: the response value, or the error text Claude Code gave.
using ControlOutcome = std::expected<json::Value, std::string>;

// The waiting end of one control request; closing it unanswered tells the waiter so.
class ControlReplySender;

// Each member has its own lock, held only for one short step and never across a wait.
struct ClaudeShared {
  explicit ClaudeShared(EventSender events, std::chrono::milliseconds control_limit = Deadlines{}.control)
      : events(std::move(events)), control_limit(control_limit) {}
  ~ClaudeShared();

  EventSender events;
  // Set when the start fails: the actor never got the session, so nothing more reaches it.
  std::atomic<bool> disowned{false};
  std::shared_ptr<internal::StartGate> start_gate;  // none for a session made without a start
  std::chrono::milliseconds control_limit;
  std::atomic<std::uint64_t> request_counter{1};  // ids "yw-1", "yw-2", ...

  std::mutex pending_mutex;
  std::map<std::string, std::shared_ptr<ControlReplySender>> pending_controls;

  std::mutex permissions_mutex;
  std::map<std::string, ClaudePendingPermission> permissions;

  std::mutex turn_mutex;
  ClaudeTurnState turn;

  // "yw-" and the next number.
  std::string next_request_id();
};

class ClaudeSession final : public Session {
 public:
  ClaudeSession(std::shared_ptr<process::AgentProcess> process, std::shared_ptr<ClaudeShared> shared)
      : process(std::move(process)), shared(std::move(shared)) {}

  Task<Result<void>> send(std::string text, std::vector<protocol::ImageAttachment> images) override;
  Task<Result<void>> steer(std::string text, std::vector<protocol::ImageAttachment> images) override;
  Task<Result<void>> interrupt() override;
  Task<Result<void>> answer(std::string request_id, protocol::PermissionDecision decision) override;
  Task<Result<void>> set_mode(protocol::AccessMode mode) override;
  // Claude Code changes its model while running but keeps the effort it started with.
  Task<Result<bool>> set_model(std::optional<std::string> model, std::optional<std::string> effort) override;
  Task<Result<void>> stop_task(std::string task_id) override;
  Task<void> kill() override;

  std::shared_ptr<process::AgentProcess> process;
  std::shared_ptr<ClaudeShared> shared;
};

// "plan", "default", "acceptEdits", "bypassPermissions".
std::string_view cli_mode(protocol::AccessMode mode);

// The command line after the program: the fixed stream-JSON words, then mode, model,
// effort, system prompt, MCP servers, the routine's refusal of questions, and the session.
std::vector<std::string> command_line(const StartOptions& options, std::string_view session_id);

// For the reader's last events: waits until the start has succeeded or failed, so that they
// come after the start's own events, or not at all.
Task<void> wait_for_start(ClaudeShared& shared);

// Launches Claude Code, starts its reader and initializes the session. A start that fails
// or is abandoned after the launch kills the child's tree.
Task<Result<std::shared_ptr<ClaudeSession>>> start(StartOptions options, EventSender events);

}  // namespace yw::agent::claude
