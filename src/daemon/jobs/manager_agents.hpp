// manager_agents.hpp: routine runs reach agents through the agent manager.
#pragma once

#include <memory>

#include "daemon/jobs/job_agents.hpp"

namespace yw::daemon {
struct DaemonState;
}

namespace yw::daemon::jobs {

std::shared_ptr<JobAgents> manager_agents(std::shared_ptr<DaemonState> state);

}  // namespace yw::daemon::jobs
