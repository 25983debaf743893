// manager_actors.hpp: the manager's map of running actors, shared with the actors for the
// hand-over of commands at their end. Includes Asio: for the agents' .cpp files only.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/internal/async_mutex.hpp"
#include "daemon/agents/commands.hpp"
#include "daemon/agents/manager.hpp"

namespace yw::daemon::agents {

struct AgentManager::Actors {
  explicit Actors(const boost::asio::any_io_executor& executor) : executor(executor), create_lock(executor) {}

  boost::asio::any_io_executor executor;
  mutable std::mutex mutex;
  std::map<std::string, CommandSender> map;
  agent::internal::AsyncMutex create_lock;

  std::optional<CommandSender> running(const std::string& id) const {
    std::lock_guard lock(mutex);
    auto found = map.find(id);
    if (found == map.end()) return std::nullopt;
    return found->second;
  }

  // Get-or-start: the map stays locked throughout, so two callers never start two actors.
  Result<CommandSender> actor(const std::shared_ptr<DaemonState>& context, const std::string& id);
};

}  // namespace yw::daemon::agents
