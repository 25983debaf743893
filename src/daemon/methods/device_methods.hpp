// device_methods.hpp: the methods that manage paired phones and pairing from a client:
// devices.list, devices.set_role, devices.revoke, devices.pairing_offer, pairing.open,
// pairing.pending, pairing.confirm and pairing.refuse.
#pragma once

#include <memory>

#include "daemon/session/handlers.hpp"

namespace yw::daemon {
struct AppState;
}  // namespace yw::daemon

namespace yw::daemon::phone {
class PhoneLink;
}  // namespace yw::daemon::phone

namespace yw::daemon::methods {

// `link` closes the open connections of a revoked or downgraded phone; none while no endpoint
// is bound. The pairing methods use the pairing of the request's service state.
void add_device_methods(session::Handlers& handlers, std::weak_ptr<phone::PhoneLink> link);

// Tells every client the paired devices, with whether each is connected now.
void broadcast_devices(const AppState& app);

}  // namespace yw::daemon::methods
