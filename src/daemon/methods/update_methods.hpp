// update_methods.hpp: server.release_notes and the updater's client methods update.get,
// update.check and update.install.
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

void add_update_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
