// state.hpp: the two shared states that start-up builds once and never replaces. DaemonState
// is what the agents' services share; AppState is what request handlers are given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/providers.hpp"
#include "daemon/agents/admission.hpp"
#include "daemon/agents/approval_handles.hpp"
#include "daemon/agents/context.hpp"
#include "daemon/agents/manager.hpp"
#include "daemon/config.hpp"
#include "daemon/hub.hpp"
#include "store/store.hpp"

namespace yw::daemon {

struct DaemonState {
  config::Config config;  // a copy of its own, read-only
  std::shared_ptr<agent::Providers> providers;
  store::Store store;
  Hub hub;
  agents::AdmissionGate admission{};
  std::shared_ptr<agents::ApprovalHandles> approval_handles = std::make_shared<agents::ApprovalHandles>();
  agents::ManagerLink manager{};
  agents::AgentServices agents{};
};

struct AppState {
  std::string host_name;  // empty when the system reports none
  std::shared_ptr<DaemonState> daemon;
  std::shared_ptr<agents::AgentManager> agents;
  std::int64_t started_at = 0;  // Unix milliseconds
};

}  // namespace yw::daemon
