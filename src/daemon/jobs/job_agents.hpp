// job_agents.hpp: what routine runs need of the agent manager: creating an agent for a run,
// sending it the prompt, interrupting its turn, reading its record, and a place on the update
// admission gate. The daemon connects the manager; tests use a fake.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "protocol/agent_spec.hpp"
#include "protocol/agent_summary.hpp"

namespace yw::daemon::jobs {

// Holds a shared place on the admission gate until dropped.
using AdmissionPermit = std::shared_ptr<void>;

class JobAgents {
 public:
  virtual ~JobAgents() = default;

  // A shared place taken without waiting; none while an update installation holds or waits
  // for the gate.
  virtual std::optional<AdmissionPermit> try_admit() = 0;

  // A new closed agent, with `job_id` as its routine; no prompt and no images.
  virtual Task<Result<protocol::AgentSummary>> create(protocol::AgentSpec spec, std::string job_id,
                                                      std::string client_request_id) = 0;
  // Sends `text` (no images) under `client_message_id`, labelled with `source`.
  virtual Task<Result<void>> send(std::string agent_id, std::string text, std::string client_message_id,
                                  std::string source) = 0;
  // Interrupts the running turn and waits for the answer.
  virtual Task<Result<void>> interrupt(std::string agent_id) = 0;
  virtual Task<Result<protocol::AgentSummary>> get_record(std::string agent_id) = 0;
};

}  // namespace yw::daemon::jobs
