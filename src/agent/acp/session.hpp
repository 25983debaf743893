// session.hpp: one running ACP agent as a provider session: the state its operations, its
// output reader and its turn tasks share, the start (launch, handshake, new, resumed or loaded
// session, configuration options as models), and the operations the agent's actor calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/acp/permission_option.hpp"
#include "agent/acp/rpc_error.hpp"
#include "agent/event_channel.hpp"
#include "agent/process.hpp"
#include "agent/provider.hpp"
#include "json/value.hpp"
#include "protocol/enums.hpp"
#include "protocol/tool_call.hpp"

namespace yw::agent::internal {
template <class Reply>
class ReplySender;
class StartGate;
}  // namespace yw::agent::internal

namespace yw::agent::acp {

using namespace std::chrono_literals;

struct AcpToolCall {
  std::string kind;  // "execute", "read", "edit", ... or "other"
  protocol::ToolDetail detail;
  std::string name{};  // as reported in ToolStarted; empty for a call first seen in a request
};

// Token counts an agent reported inside the turn rather than in the prompt's result.
struct AcpTurnUsage {
  std::optional<std::uint64_t> input;
  std::optional<std::uint64_t> output;
  std::optional<std::uint64_t> cache_read;
};

struct AcpState {
  std::optional<double> cost_total;          // US dollars, as the agent last reported
  std::optional<double> cost_at_turn_start;
  std::string provider_id;
  std::string agent_name;                    // the provider id until the agent names itself
  std::optional<std::string> session_id;
  std::optional<std::string> model_option;   // "configId" of the model option
  std::optional<std::string> effort_option;  // "configId" of the "thought_level" option
  bool models_by_id = false;  // no model option: the model is chosen with session/set_model
  std::optional<AcpTurnUsage> turn_usage;    // this turn's, from a message chunk's "_meta"
  std::optional<std::string> preamble;       // put before the next prompt, then dropped
  bool stream_reasoning = false;
  std::optional<std::string> stream_key;     // the open streamed text item
  std::optional<std::chrono::steady_clock::time_point> turn_started_at;
  std::map<std::string, AcpToolCall> tool_calls;  // not finished, by "toolCallId"
  std::uint64_t turn_seq = 0;
  std::uint64_t item_seq = 0;
  bool turn_running = false;  // a session/prompt is outstanding
  bool interrupt_requested = false;
  bool prompt_images = false;
  bool loading = false;       // a session/load replays the old conversation: no events
  std::optional<protocol::AccessMode> access_mode;  // none counts as ask
};

// A permission request of the agent that waits for the user.
struct AcpPermissionWait {
  json::Value rpc_id;  // answered exactly as it came
  std::vector<AcpPermissionOption> options;
};

using AcpReply = std::expected<json::Value, AcpRpcError>;

// Shared by the session's operations, its reader and its turn tasks. Each mutex guards the
// member after it and is held only for a short step, never across a wait nor with another.
struct AcpShared {
  std::string request_prefix;  // "acp-" and eight hex digits and "-"
  EventSender events;
  // Set when the start fails: the actor never got the session, so nothing more reaches it.
  std::atomic<bool> disowned{false};
  std::shared_ptr<internal::StartGate> start_gate;  // none for a session made without a start
  std::chrono::milliseconds request_limit = 120s;
  std::atomic<std::uint64_t> next_id{1};

  std::mutex pending_mutex;
  std::map<std::uint64_t, std::shared_ptr<internal::ReplySender<AcpReply>>> pending;

  std::mutex permissions_mutex;
  std::map<std::string, AcpPermissionWait> permissions;  // by request id

  std::mutex state_mutex;
  AcpState state;
};

// Waits for room; dropped when the actor is gone or never got the session.
Task<void> emit(AcpShared& shared, ProviderEvent event);
// Closes the open streamed text item, if any, with TextDone.
Task<void> close_stream(AcpShared& shared);
// Empties the permission table, reporting each request as resolved; the agent gets no answer.
Task<void> resolve_permissions(AcpShared& shared);

class AcpSession final : public Session {
 public:
  AcpSession(std::shared_ptr<process::AgentProcess> process, std::shared_ptr<AcpShared> shared);

  const std::shared_ptr<process::AgentProcess>& process() const { return process_; }
  const std::shared_ptr<AcpShared>& shared() const { return shared_; }

  // Reports TurnStarted and writes session/prompt; the turn's end comes from its own task.
  // One prompt at a time: "a turn is already running".
  Task<Result<void>> send(std::string text, std::vector<protocol::ImageAttachment> images) override;
  // Always refused: "ACP agents take one prompt at a time".
  Task<Result<void>> steer(std::string text, std::vector<protocol::ImageAttachment> images) override;
  // session/cancel, and every open permission request answered "cancelled".
  Task<Result<void>> interrupt() override;
  Task<Result<void>> answer(std::string request_id, protocol::PermissionDecision decision) override;
  // Kept for the later permission requests; nothing is sent.
  Task<Result<void>> set_mode(protocol::AccessMode mode) override;
  // The model option, then the reasoning-level option; a refused level is only logged.
  Task<Result<bool>> set_model(std::optional<std::string> model, std::optional<std::string> effort) override;
  Task<Result<void>> stop_task(std::string task_id) override;
  Task<void> kill() override;

 private:
  std::shared_ptr<process::AgentProcess> process_;
  std::shared_ptr<AcpShared> shared_;
};

// Launches the agent, starts its reader, and performs initialize and session/new (or resumes
// or loads the session to resume), then applies the model and effort. Reports a
// "resume_failed" Notice, ModelsListed and SessionStarted last. A start that fails or is
// abandoned kills the child's tree.
Task<Result<std::shared_ptr<AcpSession>>> start(StartOptions options, EventSender events);

struct NewSession {
  std::string session_id;
  json::Value result;
};
// session/new in the options' folder with their MCP servers.
Task<Result<NewSession>> new_session(std::shared_ptr<AcpShared> shared,
                                     std::shared_ptr<process::AgentProcess> process, const StartOptions& options);

enum class ConfigOption { kModel, kEffort };
// session/set_config_option (session/set_model for the model of an agent that lists "models"
// instead); "the agent has no such option" without a session or option id.
Task<Result<void>> set_config_option(std::shared_ptr<AcpShared> shared, std::shared_ptr<process::AgentProcess> process,
                                     ConfigOption option, std::string value);

struct ConfigChoice {
  std::string value;
  std::string label;
  friend bool operator==(const ConfigChoice&, const ConfigChoice&) = default;
};
// One element of an option's "options": an object with a text "value", named by "name".
std::optional<ConfigChoice> config_choice(const json::Value& element);

// The choices of a configuration option in order, the elements of groups in their place.
std::vector<ConfigChoice> config_choices(const json::Value& option);

}  // namespace yw::agent::acp
