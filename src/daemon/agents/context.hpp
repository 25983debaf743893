// context.hpp: the state the agents' services share, built once by start-up and never
// replaced, and what the agents add to it: the services the actors use (clock, blocking pool,
// change tracking, trusted commands, provider deadlines) and the set-once link to the agent
// manager.
#pragma once

#include <memory>
#include <mutex>

#include "agent/provider.hpp"
#include "agent/providers.hpp"
#include "core/error.hpp"
#include "daemon/agents/admission.hpp"
#include "daemon/agents/approval_handles.hpp"
#include "daemon/agents/clock.hpp"
#include "daemon/agents/tracking.hpp"
#include "daemon/config.hpp"
#include "daemon/hub.hpp"
#include "store/store.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace yw::daemon::agents {

class AgentManager;

struct AgentServices {
  std::shared_ptr<Clock> clock = system_clock();
  // Files and processes; none runs that work on the actor's own executor (tests).
  std::shared_ptr<const boost::asio::any_io_executor> blocking{};
  std::shared_ptr<ChangeTracking> tracking = no_change_tracking();
  std::shared_ptr<TrustedCommands> trust = no_trusted_commands();
  agent::Deadlines deadlines{};
};

// Set once, right after the manager is built. It holds the manager weakly: the manager owns
// the actors that reach it through here.
class ManagerLink final {
 public:
  void set(const std::shared_ptr<AgentManager>& manager) {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->set) slot_->manager = manager;
    slot_->set = true;
  }
  // The manager, or null once it is gone (the service is stopping, or a test let it go): the
  // caller then does nothing.
  std::shared_ptr<AgentManager> get() const;
  // The manager, or for a caller that must answer once it is gone: "the agent manager has
  // stopped".
  Result<std::shared_ptr<AgentManager>> live() const;

 private:
  struct Slot {
    std::mutex mutex;
    bool set = false;
    std::weak_ptr<AgentManager> manager;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace yw::daemon::agents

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

}  // namespace yw::daemon
