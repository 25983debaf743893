// session.hpp: one running Codex app server as a provider session: its start (launch,
// handshake, model list, the thread opened, resumed or unarchived) and the operations the
// agent's actor calls on it (turns, steering, interrupts, answers, mode and model).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/codex/client.hpp"
#include "agent/provider.hpp"

namespace yw::agent::codex {

// The "approvalPolicy" and "sandbox" texts of a thread and its turns in `mode`.
std::string_view approval_policy(protocol::AccessMode mode);
std::string_view sandbox_mode(protocol::AccessMode mode);

class CodexSession final : public Session {
 public:
  CodexSession(std::filesystem::path cwd, std::shared_ptr<process::AgentProcess> process,
               std::shared_ptr<CodexShared> shared);

  const std::filesystem::path& cwd() const { return cwd_; }
  const std::shared_ptr<process::AgentProcess>& process() const { return process_; }
  const std::shared_ptr<CodexShared>& shared() const { return shared_; }

  // "turn/start" in the thread; the turn's start is reported when Codex confirms it.
  Task<Result<void>> send(std::string text, std::vector<protocol::ImageAttachment> images) override;
  // "turn/steer" for the running turn.
  Task<Result<void>> steer(std::string text, std::vector<protocol::ImageAttachment> images) override;
  // "turn/interrupt", once Codex has told the running turn's id.
  Task<Result<void>> interrupt() override;
  // The reply to a recorded approval or question request.
  Task<Result<void>> answer(std::string request_id, protocol::PermissionDecision decision) override;
  // Kept for the next turns; nothing is sent.
  Task<Result<void>> set_mode(protocol::AccessMode mode) override;
  Task<Result<bool>> set_model(std::optional<std::string> model, std::optional<std::string> effort) override;
  Task<Result<void>> stop_task(std::string task_id) override;
  Task<void> kill() override;

 private:
  std::filesystem::path cwd_;
  std::shared_ptr<process::AgentProcess> process_;
  std::shared_ptr<CodexShared> shared_;
};

// Launches `codex app-server`, starts its reader, and performs the handshake and the thread
// request. Reports ModelsListed, a "resume_failed" Notice when the old thread could not be
// opened, and SessionStarted last. A start that fails or is abandoned kills the child's tree.
Task<Result<std::shared_ptr<CodexSession>>> start(StartOptions options, EventSender events);

// "thread/start" for a new thread with the options' folder, mode, model and instructions.
Task<Result<json::Value>> thread_start(std::shared_ptr<CodexShared> shared,
                                       std::shared_ptr<process::AgentProcess> process, const StartOptions& options);

}  // namespace yw::agent::codex
