// The agent manager as the routine service sees it.
#include "daemon/jobs/manager_agents.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/agents/context.hpp"
#include "daemon/agents/manager.hpp"

namespace yw::daemon::jobs {

namespace {

class ManagerAgents final : public JobAgents {
 public:
  explicit ManagerAgents(std::shared_ptr<DaemonState> state) : state_(std::move(state)) {}

  std::optional<AdmissionPermit> try_admit() override {
    auto hold = state_->admission.try_shared();
    if (!hold) return std::nullopt;
    return AdmissionPermit(std::make_shared<agents::AdmissionGate::Hold>(std::move(*hold)));
  }
  Task<Result<protocol::AgentSummary>> create(protocol::AgentSpec spec, std::string job_id,
                                              std::string client_request_id) override {
    protocol::CreateAgent request{.spec = std::move(spec), .prompt = std::nullopt, .images = {},
                                  .client_request_id = std::move(client_request_id)};
    auto manager = state_->manager.live();
    if (!manager) co_return std::unexpected(std::move(manager.error()));
    co_return co_await (*manager)->create(std::move(request), std::move(job_id));
  }
  Task<Result<void>> send(std::string agent_id, std::string text, std::string client_message_id,
                          std::string source) override {
    protocol::SendMessage message{.agent_id = std::move(agent_id), .text = std::move(text), .images = {},
                                  .client_message_id = std::move(client_message_id)};
    auto manager = state_->manager.live();
    if (!manager) co_return std::unexpected(std::move(manager.error()));
    auto sent = co_await (*manager)->send(std::move(message), std::move(source));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return Result<void>();
  }
  Task<Result<void>> interrupt(std::string agent_id) override {
    auto manager = state_->manager.live();
    if (!manager) co_return std::unexpected(std::move(manager.error()));
    co_return co_await (*manager)->interrupt(std::move(agent_id));
  }
  Task<Result<protocol::AgentSummary>> get_record(std::string agent_id) override {
    auto manager = state_->manager.live();
    if (!manager) co_return std::unexpected(std::move(manager.error()));
    co_return (*manager)->get_record(agent_id);
  }

 private:
  std::shared_ptr<DaemonState> state_;
};

}  // namespace

std::shared_ptr<JobAgents> manager_agents(std::shared_ptr<DaemonState> state) {
  return std::make_shared<ManagerAgents>(std::move(state));
}

}  // namespace yw::daemon::jobs
