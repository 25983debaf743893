// panic.hpp: under `serve`, a crash from an uncaught exception in any thread is logged
// before the standard report, so "daemon.log" says why the service died.
#pragma once

namespace yw::daemon {

// Keeps the terminate handler installed before it and calls it after logging.
void install_panic_handler();

}  // namespace yw::daemon
