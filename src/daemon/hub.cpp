#include "daemon/hub.hpp"

#include "daemon/internal/broadcast_receive.hpp"

namespace yw::daemon {

Task<HubReceived> Hub::Subscription::receive() { return internal::receive<HubItem>(receiver_); }

}  // namespace yw::daemon
