// session_bus.hpp: the user's session bus, shared by the tray icon and the desktop
// notifications. Without one (no DBUS_SESSION_BUS_ADDRESS and no bus in XDG_RUNTIME_DIR)
// opening fails with "no session bus" and the reason.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "core/error.hpp"

namespace yw::daemon::host {

// The icon name both show.
inline constexpr const char* kDesktopIcon = "applications-internet";

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using SessionBus = std::unique_ptr<sd_bus, BusClose>;

Result<SessionBus> open_session_bus();

// `message` caused by the negative error number `code` that sd-bus returned.
Error bus_error(std::string message, int code);
// As above, with the remote side's error text when it gave one.
Error bus_error(std::string message, int code, const sd_bus_error& remote);

}  // namespace yw::daemon::host
