#include "daemon/host/session_bus.hpp"

#include <cstring>

namespace yw::daemon::host {

Result<SessionBus> open_session_bus() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) return std::unexpected(bus_error("no session bus", r));
  return SessionBus(bus);
}

Error bus_error(std::string message, int code) { return Error(std::move(message), Error(std::strerror(-code))); }

Error bus_error(std::string message, int code, const sd_bus_error& remote) {
  if (remote.message && *remote.message) return Error(std::move(message), Error(remote.message));
  return bus_error(std::move(message), code);
}

}  // namespace yw::daemon::host
