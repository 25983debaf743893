// share_methods.hpp: the sharing methods, served by the app's share manager. Without one
// (sharing switched off) share.state answers null and every other method "shared sessions are
// unavailable"; share.invite first names an unknown agent.
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

void add_share_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
