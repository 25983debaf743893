// share_methods.hpp: the sharing methods while this computer shares no sessions (sharing
// arrives with its service): share.state answers null and every other sharing method the
// refusal "shared sessions are unavailable"; share.invite first names an unknown agent.
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

void add_share_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
