// tracking.hpp: what the actor asks of the change tracking (git snapshots of the agent's
// repositories, the files a turn changed, the analysis of a permission request) and of the
// trusted commands. The actor only calls this interface; the service connects the real
// implementations, and without them nothing is tracked and nothing is trusted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "daemon/agents/git_snapshot.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/permission_item.hpp"
#include "protocol/tool_call.hpp"
#include "protocol/trust_rule.hpp"
#include "protocol/turn_changes.hpp"
#include "protocol/turn_summary.hpp"
#include "store/store.hpp"

namespace yw::daemon::agents {

// What a turn changed since the work's baseline.
using changes::TreeDiff;

// What a permission request would do, for the away answer.
enum class RequestClass { kEdit, kTest, kRead };

class ChangeTracking {
 public:
  virtual ~ChangeTracking() = default;
  // A fresh baseline (new work id) that has observed the agent folder.
  virtual Task<protocol::TurnChanges> new_baseline(std::filesystem::path agent_folder) = 0;
  // Brings the folders a tool call may touch under the baseline; marks it incomplete when a
  // repository is first met now. Waits at most 12 s for git.
  virtual Task<void> observe_tool_call(protocol::TurnChanges& baseline, protocol::ToolDetail detail,
                                       std::filesystem::path agent_folder) = 0;
  // The files changed since the baseline; at most 12 s (then no files, unknown 1).
  virtual Task<TreeDiff> diff(protocol::TurnChanges baseline) = 0;
  // None for a request that is not a file change, a safe check or a read in the folder.
  virtual std::optional<RequestClass> classify_request(const protocol::PermissionItem& request,
                                                       const std::filesystem::path& agent_folder) = 0;
  // True when a dependency or tool configuration file changed since `since_ms`, or on failure.
  virtual Task<bool> dependency_files_changed_since(std::filesystem::path agent_folder, std::int64_t since_ms) = 0;
};

class TrustedCommands {
 public:
  virtual ~TrustedCommands() = default;
  virtual std::optional<protocol::TrustRule> find_matching_rule(const store::Store& store,
                                                                const std::filesystem::path& folder,
                                                                std::string_view command) = 0;
  virtual bool was_approved(const store::Store& store, const std::filesystem::path& folder,
                            std::string_view command) = 0;
  // After every successful answer of a provider's request.
  virtual void remember_approval(const store::Store& store, const protocol::PermissionItem& request,
                                 const protocol::PermissionDecision& decision, const std::filesystem::path& agent_folder) = 0;
};

// No git tracking: a baseline without roots, marked incomplete; turns list no files.
std::shared_ptr<ChangeTracking> no_change_tracking();
// No rules: nothing is answered on its own, nothing is remembered.
std::shared_ptr<TrustedCommands> no_trusted_commands();

}  // namespace yw::daemon::agents
