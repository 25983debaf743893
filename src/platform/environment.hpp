// environment.hpp: environment maps for child processes. A child gets exactly the map it is
// given, so callers build it explicitly instead of inheriting the service's own.
#pragma once

#include <map>
#include <string>

namespace yw::platform {

// Variable name to value. Ordered, so lookups and child environments are deterministic;
// names are case-sensitive, as Linux treats them.
using Environment = std::map<std::string, std::string>;

// The environment the user's programs run with. On Linux this is the service's own process
// environment (what the user's session manager gave it), taken fresh on each call.
Environment user_environment();

}  // namespace yw::platform
