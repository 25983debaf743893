// provider_methods.hpp: the owner's interest profile (profile.interests), built on the
// blocking pool from recent history. The provider list is served with the other listings
// (basic_methods.hpp).
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

void add_profile_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
