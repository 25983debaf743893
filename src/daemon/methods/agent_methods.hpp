// agent_methods.hpp: the client methods that create and steer agents and read their
// timelines. Every one goes through the agent manager, which owns the agents; the handlers
// add what belongs to the connection (its subscriptions and switches) and the reply shapes.
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

// agents.create, the steering methods (agents.send ... agents.delete) and timeline.subscribe,
// timeline.unsubscribe and timeline.fetch. Without the app's share manager (sharing off) no
// shared chat is read.
void add_agent_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
