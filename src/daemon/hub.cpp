#include "daemon/hub.hpp"

#include "daemon/internal/broadcast_receive.hpp"
#include "protocol/event.hpp"

namespace yw::daemon {

void Hub::publish(std::string agent_id, protocol::Event event) const {
  publish(HubItem{.event = std::make_shared<const protocol::Event>(std::move(event)),
                  .agent_id = std::move(agent_id)});
}

void Hub::publish(protocol::Event event) const {
  publish(HubItem{.event = std::make_shared<const protocol::Event>(std::move(event)), .agent_id = {}});
}

// The waiter lives in the wait's own frame: one kept with the subscription would hold on to
// the runtime of its first wait, which a subscription may outlive.
Task<HubReceived> Hub::Subscription::receive() { return internal::receive<HubItem>(receiver_); }

}  // namespace yw::daemon
