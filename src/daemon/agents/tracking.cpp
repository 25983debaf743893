/*
 * Implements the two interfaces the actor calls with objects that do no work, for a service
 * without change tracking or trusted commands. Their answers are the cautious ones: a baseline is
 * incomplete, dependency files count as changed, and no command matches a rule or was approved.
 * They hold no state, so the order of calls does not matter.
 */
#include "daemon/agents/tracking.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/uuid.hpp"

namespace yw::daemon::agents {

namespace {

class NoChangeTracking final : public ChangeTracking {
 public:
  Task<protocol::TurnChanges> new_baseline(std::filesystem::path) override {
    // The work id is still new on each call, so pieces of work stay distinct even though no root
    // is recorded.
    co_return protocol::TurnChanges{.work_id = uuid::v4(), .incomplete = true};
  }
  Task<void> observe_tool_call(protocol::TurnChanges&, protocol::ToolDetail, std::filesystem::path) override {
    co_return;
  }
  Task<TreeDiff> diff(protocol::TurnChanges) override { co_return TreeDiff{}; }
  std::optional<RequestClass> classify_request(const protocol::PermissionItem&, const std::filesystem::path&) override {
    return std::nullopt;
  }
  // True is also the interface's answer on failure: what cannot be checked counts as changed.
  Task<bool> dependency_files_changed_since(std::filesystem::path, std::int64_t) override { co_return true; }
};

class NoTrustedCommands final : public TrustedCommands {
 public:
  std::optional<protocol::TrustRule> find_matching_rule(const store::Store&, const std::filesystem::path&,
                                                        std::string_view) override {
    return std::nullopt;
  }
  bool was_approved(const store::Store&, const std::filesystem::path&, std::string_view) override { return false; }
  void remember_approval(const store::Store&, const protocol::PermissionItem&, const protocol::PermissionDecision&,
                         const std::filesystem::path&) override {}
};

}  // namespace

std::shared_ptr<ChangeTracking> no_change_tracking() { return std::make_shared<NoChangeTracking>(); }
std::shared_ptr<TrustedCommands> no_trusted_commands() { return std::make_shared<NoTrustedCommands>(); }

}  // namespace yw::daemon::agents
