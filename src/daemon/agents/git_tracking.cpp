/*
 * Adapts two interfaces to the free functions in `changes` and `trust`. The change tracker holds
 * one executor and passes it to the coroutines that look at the agent's folder, while classifying
 * a request is a plain synchronous call that needs none. The trusted-command class has no state of
 * its own and works on the store that each call brings. Callers get both through the factories at
 * the end, as shared pointers to the interfaces, so the concrete types stay private here.
 */
#include "daemon/agents/git_tracking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/trust/change_analysis.hpp"
#include "daemon/agents/turn_changes.hpp"
#include "daemon/trust/trust.hpp"

namespace yw::daemon::agents {

namespace {

class GitChangeTracking final : public ChangeTracking {
 public:
  explicit GitChangeTracking(boost::asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

  Task<protocol::TurnChanges> new_baseline(std::filesystem::path agent_folder) override {
    co_return co_await changes::new_turn_changes(std::move(agent_folder), blocking_);
  }
  Task<void> observe_tool_call(protocol::TurnChanges& baseline, protocol::ToolDetail detail,
                               std::filesystem::path agent_folder) override {
    // The actor saves the record itself when its roots or its incomplete flag changed.
    co_await changes::observe_tool_call(baseline, std::move(detail), std::move(agent_folder), blocking_);
  }
  Task<TreeDiff> diff(protocol::TurnChanges baseline) override {
    // The baseline came by value, so moving its roots out leaves the caller's record as it was.
    // The incomplete flag is a separate member and is still good to read after the move.
    co_return co_await changes::turn_files(std::move(baseline.roots), baseline.incomplete, blocking_);
  }
  std::optional<RequestClass> classify_request(const protocol::PermissionItem& request,
                                               const std::filesystem::path& agent_folder) override {
    auto kind = changes::classify_request(request, agent_folder);
    if (!kind) return std::nullopt;
    switch (*kind) {
      case changes::StepKind::kEdit: return RequestClass::kEdit;
      case changes::StepKind::kTest: return RequestClass::kTest;
      case changes::StepKind::kRead: return RequestClass::kRead;
    }
    // A kind that the switch does not name ends up here and is reported like a request that could
    // not be classified.
    return std::nullopt;
  }
  Task<bool> dependency_files_changed_since(std::filesystem::path agent_folder, std::int64_t since_ms) override {
    co_return co_await changes::dependency_scan(std::move(agent_folder), since_ms, blocking_);
  }

 private:
  boost::asio::any_io_executor blocking_;
};

class StoreTrustedCommands final : public TrustedCommands {
 public:
  std::optional<protocol::TrustRule> find_matching_rule(const store::Store& store, const std::filesystem::path& folder,
                                                        std::string_view command) override {
    return trust::find_matching_rule(store, folder.string(), command);
  }
  bool was_approved(const store::Store& store, const std::filesystem::path& folder, std::string_view command) override {
    return trust::was_approved(store, folder.string(), command);
  }
  void remember_approval(const store::Store& store, const protocol::PermissionItem& request,
                         const protocol::PermissionDecision& decision,
                         const std::filesystem::path& agent_folder) override {
    // A decision other than Allow returns here, before the store is touched.
    const auto* allow = std::get_if<protocol::decision::Allow>(&decision);
    if (!allow) return;
    // The trust function takes a timeline item, so the request is wrapped in a temporary one. Its
    // other fields keep their defaults.
    protocol::TimelineItem item;
    item.kind = request;
    trust::remember_approval(store, item, agent_folder.string(), allow->remember);
  }
};

}  // namespace

std::shared_ptr<ChangeTracking> git_change_tracking(boost::asio::any_io_executor blocking) {
  return std::make_shared<GitChangeTracking>(std::move(blocking));
}

std::shared_ptr<TrustedCommands> store_trusted_commands() { return std::make_shared<StoreTrustedCommands>(); }

}  // namespace yw::daemon::agents
