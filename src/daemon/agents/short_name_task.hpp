// short_name_task.hpp: the task that gives a newly named agent the model's better name. Started
// by the naming of a new agent; the rule-based name it replaces is already stored.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <string_view>

#include "core/asio_fwd.hpp"

namespace yw::protocol {
struct AgentSummary;
}

namespace yw::daemon {
struct DaemonState;
}

namespace yw::daemon::agents {

// Asks the model through `claude` (the Claude Code program) within 15 seconds; with a name,
// the agent takes it unless its owner named it meanwhile. Nothing, a time-out or a failure
// leaves the stored name.
Task<void> short_name_task(std::shared_ptr<DaemonState> context, std::filesystem::path claude, std::string agent_id,
                           std::string folder, std::string prompt);

// Gives `agent` (the actor's own record) a short name from `text` when it has none, and starts
// the model's naming on `executor` when that is switched on and Claude Code is installed. A
// store error leaves the agent unnamed.
void name_agent(const std::shared_ptr<DaemonState>& context, protocol::AgentSummary& agent, std::string_view text,
                const boost::asio::any_io_executor& executor);

}  // namespace yw::daemon::agents
