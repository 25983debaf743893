// device_methods.hpp: the methods that manage paired phones from a client: devices.revoke.
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

void add_device_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
