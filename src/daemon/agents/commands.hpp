// commands.hpp: what the agent manager asks of an agent's actor. Every command carries its
// one-shot reply; an actor that will not run a command answers it with an error instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "daemon/agents/sync.hpp"
#include "daemon/agents/task_output.hpp"
#include "daemon/computer/consent.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/enums.hpp"
#include "protocol/image_attachment.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/provider_id.hpp"

namespace yw::daemon::agents {

// The computer tools' consent asks about one application (computer/consent.hpp).
using computer::AppIdentity;
using computer::validate;

struct Unit {};

namespace command {

struct Send {
  std::string text{};
  std::vector<protocol::ImageAttachment> images{};
  std::string client_message_id{};
  std::optional<std::string> source{};
  ReplySender<Result<bool>> reply{};  // queued
};
struct Unqueue {
  std::string message_id{};
  ReplySender<Result<void>> reply{};
};
struct SendQueuedNow {
  ReplySender<Result<void>> reply{};
};
struct Interrupt {
  ReplySender<Result<void>> reply{};
};
struct ComputerConsent {
  AppIdentity app{};
  ReplySender<bool> reply{};
};
struct Respond {
  std::string request_id{};
  std::optional<std::string> digest{};
  protocol::PermissionDecision decision{};
  ReplySender<Result<void>> reply{};
};
struct SetMode {
  protocol::AccessMode mode = protocol::AccessMode::kAsk;
  ReplySender<Result<void>> reply{};
};
struct SetModel {
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  ReplySender<Result<void>> reply{};
};
struct SwitchProvider {
  protocol::ProviderId provider{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  bool now = false;
  ReplySender<Result<bool>> reply{};  // switched now
};
struct Edit {
  std::function<void(protocol::AgentSummary&)> apply{};
  ReplySender<Result<void>> reply{};
};
struct TaskOutput {
  std::string task_id{};
  std::optional<std::uint32_t> max_bytes{};
  ReplySender<Result<TaskOutputReply>> reply{};
};
struct StopTask {
  std::string task_id{};
  ReplySender<Result<void>> reply{};
};
struct Shutdown {
  ReplySender<Unit> reply{};
};

}  // namespace command

using AgentCommand =
    std::variant<command::Send, command::Unqueue, command::SendQueuedNow, command::Interrupt,
                 command::ComputerConsent, command::Respond, command::SetMode, command::SetModel,
                 command::SwitchProvider, command::Edit, command::TaskOutput, command::StopTask, command::Shutdown>;

// Answers the command with `error` without running it: a consent answers false, a shutdown
// with nothing.
void refuse(AgentCommand& command, const Error& error);

inline constexpr std::size_t kCommandRoom = 64;
using CommandSender = MailboxSender<AgentCommand>;
using CommandReceiver = MailboxReceiver<AgentCommand>;

}  // namespace yw::daemon::agents
