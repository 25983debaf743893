// device_methods.hpp: the methods that manage paired phones from a client: devices.revoke.
#pragma once

#include <memory>

#include "daemon/session/handlers.hpp"

namespace yw::daemon::phone {
class PhoneLink;
}  // namespace yw::daemon::phone

namespace yw::daemon::methods {

// `link` closes a revoked phone's open connections; none while no endpoint is bound.
void add_device_methods(session::Handlers& handlers, std::weak_ptr<phone::PhoneLink> link);

}  // namespace yw::daemon::methods
