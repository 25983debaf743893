/*
 * Answers calls about agents without keeping any: creation is refused with one fixed message, and
 * a call that names an agent gets that id back as unknown.
 */
#include "daemon/jobs/without_agent_manager.hpp"

#include <boost/asio/awaitable.hpp>

namespace yw::daemon::jobs {
namespace {

constexpr std::string_view kUnavailable = "agent routines are not available: the service has no agent manager";

}  // namespace

// The permit wraps a fresh int made only for it, so two permits share no state and taking one
// never closes admission.
std::optional<AdmissionPermit> WithoutAgentManager::try_admit() { return AdmissionPermit(std::make_shared<int>(0)); }

Task<Result<protocol::AgentSummary>> WithoutAgentManager::create(protocol::AgentSpec, std::string, std::string) {
  co_return fail(std::string(kUnavailable));
}

Task<Result<void>> WithoutAgentManager::send(std::string agent_id, std::string, std::string, std::string) {
  co_return fail("no agent " + agent_id);
}

Task<Result<void>> WithoutAgentManager::interrupt(std::string agent_id) { co_return fail("no agent " + agent_id); }

Task<Result<protocol::AgentSummary>> WithoutAgentManager::get_record(std::string agent_id) {
  co_return fail("no agent " + agent_id);
}

}  // namespace yw::daemon::jobs
