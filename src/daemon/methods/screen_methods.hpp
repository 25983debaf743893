// screen_methods.hpp: the client methods on the computer's screen, input and clipboard:
// screen.frame, screen.click, screen.type, screen.clipboard_get and screen.clipboard_set.
// Each runs its work as a job of the blocking pool; inputs are checked before anything is sent.
#pragma once

#include "daemon/session/handlers.hpp"

namespace yw::daemon::methods {

inline constexpr std::size_t kMostTypedBytes = 2000;

void add_screen_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
