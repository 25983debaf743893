#include "daemon/hub.hpp"

#include "daemon/internal/broadcast_receive.hpp"
#include "protocol/event.hpp"
#include "protocol/server_frame.hpp"

namespace yw::daemon {

void Hub::publish(HubItem item) const {
  // Every session that sends the event unchanged, panel or phone, sends these bytes: written
  // once here they cost the server threads nothing. A failure is left to the sessions, which
  // report it.
  if (item.event && channel_.has_receivers() && !item.frame->text.load(std::memory_order_relaxed))
    if (auto text = protocol::event_frame_text(*item.event))
      item.frame->text.store(new std::string(std::move(*text)), std::memory_order_release);
  channel_.send(std::move(item));
}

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
