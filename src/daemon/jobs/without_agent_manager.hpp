// without_agent_manager.hpp: what the routine service gets while the service has no agent
// manager: shell routines run; agent routines fail with a clear error. Nothing drains work
// yet, so admission is always open.
#pragma once

#include "daemon/jobs/job_agents.hpp"

namespace yw::daemon::jobs {

class WithoutAgentManager final : public JobAgents {
 public:
  std::optional<AdmissionPermit> try_admit() override;
  Task<Result<protocol::AgentSummary>> create(protocol::AgentSpec spec, std::string job_id,
                                              std::string client_request_id) override;
  Task<Result<void>> send(std::string agent_id, std::string text, std::string client_message_id,
                          std::string source) override;
  Task<Result<void>> interrupt(std::string agent_id) override;
  Task<Result<protocol::AgentSummary>> get_record(std::string agent_id) override;
};

}  // namespace yw::daemon::jobs
