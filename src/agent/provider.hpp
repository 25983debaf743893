// provider.hpp: the handle of one running agent-program session (Claude Code, Codex or an ACP
// agent), owned by the agent's actor. The handle adds what all three protocols share: the
// deadlines of the operations, the kill after a send or interrupt that ran out of time, and
// the event-channel scope that keeps an operation from stalling on a full channel.
//
// For the Codex and ACP runners, what to provide:
//   - codex_session.hpp / acp_session.hpp: `class codex::CodexSession final : public Session`
//     and `class acp::AcpSession final : public Session`, implementing the protocol steps
//     below without the handle's deadlines (the handle applies send, steer and interrupt
//     limits and kills on the send and interrupt time-outs; a session applies its own inner
//     limits: deadlines.request for each request, AgentProcess::write_line for each line).
//   - `codex::start_provider` and `acp::start_provider` (declared at the end of this file):
//     start the program and return `Provider(std::make_shared<CodexSession>(...), events,
//     options.deadlines)`. The handle's `start` runs them under deadlines.start; a start that
//     is abandoned there is destroyed at its current wait, so kill the child in a guard's
//     destructor, not in a step after the wait.
//   - Emit every event through the EventSender given to the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/event_channel.hpp"
#include "agent/mcp_server_spec.hpp"
#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "platform/environment.hpp"
#include "protocol/claude_cost_baseline.hpp"
#include "protocol/enums.hpp"
#include "protocol/image_attachment.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/provider_id.hpp"

namespace yw::agent {

namespace claude {
class ClaudeSession;
}
namespace codex {
class CodexSession;
}
namespace acp {
class AcpSession;
}

using namespace std::chrono_literals;

// Every limit counts from the start of its operation. Tests shorten them.
struct Deadlines {
  std::chrono::milliseconds start = 20s;      // "provider startup timed out"
  std::chrono::milliseconds steer = 10s;      // "the provider did not take the message in time"
  std::chrono::milliseconds send = 10s;       // then killed: "provider send timed out; process stopped"
  std::chrono::milliseconds interrupt = 5s;   // then killed: "provider stop timed out; process stopped"
  std::chrono::milliseconds control = 90s;    // one Claude Code control request's answer
  std::chrono::milliseconds request = 120s;   // one Codex or ACP request's answer
  friend bool operator==(const Deadlines&, const Deadlines&) = default;
};

// What every start receives; each protocol reads the fields it needs.
struct StartOptions {
  std::optional<protocol::ClaudeCostBaseline> cost_baseline{};  // Claude Code only
  std::string agent_id{};
  std::filesystem::path program{};
  std::vector<std::string> args{};  // extra arguments (ACP agents)
  std::filesystem::path cwd{};
  std::vector<McpServerSpec> mcp_servers{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<std::string> system_prompt{};  // appended to the agent's system prompt
  std::optional<std::string> resume{};         // session reference to resume
  protocol::ProviderId provider{};
  platform::Environment env{};
  bool questions_disallowed = false;  // an agent that runs for a routine
  protocol::AccessMode mode = protocol::AccessMode::kAsk;
  Deadlines deadlines{};
};

// The protocol side of a session. The handle calls these on the actor's task while the
// session's reader task runs.
class Session {
 public:
  virtual ~Session() = default;

  // Starts a turn with a user message.
  virtual Task<Result<void>> send(std::string text, std::vector<protocol::ImageAttachment> images) = 0;
  // Hands a message to the agent while a turn runs.
  virtual Task<Result<void>> steer(std::string text, std::vector<protocol::ImageAttachment> images) = 0;
  // Asks the agent to stop the running turn; success when none runs.
  virtual Task<Result<void>> interrupt() = 0;
  // The user's decision on a pending request.
  virtual Task<Result<void>> answer(std::string request_id, protocol::PermissionDecision decision) = 0;
  virtual Task<Result<void>> set_mode(protocol::AccessMode mode) = 0;
  // False when the running process cannot take the change until it is started again.
  virtual Task<Result<bool>> set_model(std::optional<std::string> model, std::optional<std::string> effort) = 0;
  virtual Task<Result<void>> stop_task(std::string task_id) = 0;
  // Stops the process tree and reaps it; never fails.
  virtual Task<void> kill() = 0;
};

class Provider final {
 public:
  // Built by the protocol starts.
  Provider(std::shared_ptr<Session> session, EventSender events, Deadlines deadlines)
      : session_(std::move(session)), events_(std::move(events)), deadlines_(deadlines) {}

  // Claude Code for "claude", Codex for "codex", the ACP runner for every other id; gives
  // up after options.deadlines.start with "provider startup timed out".
  static Task<Result<Provider>> start(StartOptions options, EventSender events);

  // The session as one protocol's, or null when it is another's. S must be complete here.
  template <class S>
  S* session_as() const {
    return dynamic_cast<S*>(session_.get());
  }
  claude::ClaudeSession* claude() const;

  Task<Result<void>> send(std::string text, std::vector<protocol::ImageAttachment> images);
  Task<Result<void>> steer(std::string text, std::vector<protocol::ImageAttachment> images);
  Task<Result<void>> interrupt();
  Task<Result<void>> answer(std::string request_id, protocol::PermissionDecision decision);
  Task<Result<void>> set_mode(protocol::AccessMode mode);
  Task<Result<bool>> set_model(std::optional<std::string> model, std::optional<std::string> effort);
  Task<Result<void>> stop_task(std::string task_id);
  Task<void> kill();

 private:
  std::shared_ptr<Session> session_;
  EventSender events_;
  Deadlines deadlines_;
};

namespace claude {
Task<Result<Provider>> start_provider(StartOptions options, EventSender events);
}
// Provided by the Codex and ACP runners.
namespace codex {
Task<Result<Provider>> start_provider(StartOptions options, EventSender events);
}
namespace acp {
Task<Result<Provider>> start_provider(StartOptions options, EventSender events);
}

}  // namespace yw::agent
