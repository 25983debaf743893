// context.hpp: what the agents add to the service's shared state: the services the actors
// use (clock, blocking pool, change tracking, trusted commands, provider deadlines) and the
// set-once link to the agent manager.
#pragma once

#include <memory>
#include <mutex>

#include "agent/provider.hpp"
#include "daemon/agents/clock.hpp"
#include "daemon/agents/tracking.hpp"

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

// Set once, right after the manager is built.
class ManagerLink final {
 public:
  void set(const std::shared_ptr<AgentManager>& manager) {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->set) slot_->manager = manager;
    slot_->set = true;
  }
  // Stops the program when the manager is gone: that cannot happen while the service runs.
  std::shared_ptr<AgentManager> get() const;

 private:
  struct Slot {
    std::mutex mutex;
    bool set = false;
    std::weak_ptr<AgentManager> manager;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace yw::daemon::agents
