// host.hpp: the client methods that reach the computer itself: fs.list_dir, fs.search_dirs and
// system.snapshot. Each runs its work as a job of the blocking pool and awaits it there.
#pragma once

#include <cstdint>
#include <optional>

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

// 30 when absent, at most 100; 0 stays 0.
std::size_t search_limit(std::optional<std::uint32_t> limit);

void add_host_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
