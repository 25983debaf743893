// push_methods.hpp: push.register, by which a paired phone hands over its push token and the
// key its notifications are sealed with, signed for this computer's push key.
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

void add_push_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
