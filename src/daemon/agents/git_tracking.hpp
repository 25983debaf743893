// git_tracking.hpp: the actor's change tracking and trusted commands, served by the git
// snapshots, the request analysis and the trust rules.
#pragma once

#include <memory>

#include "daemon/agents/tracking.hpp"

namespace yw::daemon::agents {

// Git work runs on `blocking`.
std::shared_ptr<ChangeTracking> git_change_tracking(boost::asio::any_io_executor blocking);
std::shared_ptr<TrustedCommands> store_trusted_commands();

}  // namespace yw::daemon::agents
