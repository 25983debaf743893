// trust_methods.hpp: adding and listing trusted commands (trust.add, trust.list). Removing and
// dismissing are served with the first method families (basic_methods.hpp).
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

// The source a rule added by this caller is stored with: "phone" for a phone, else "manual".
std::string_view trust_source(const session::Peer& peer);

void add_trust_rule_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
