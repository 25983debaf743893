// away_methods.hpp: a paired phone's away periods (away.set, away.end, away.get,
// away.summary) and its notification settings (notify.set_prefs, notify.test). Every call
// belongs to the calling phone.
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

void add_away_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
