#include "daemon/hub.hpp"

#include "daemon/internal/broadcast_receive.hpp"
#include "protocol/event.hpp"

namespace yw::daemon {

namespace {
struct HubBlock {
  HubBlock(protocol::Event e, std::optional<std::string> id) : event(std::move(e)), agent_id(std::move(id)) {}
  const protocol::Event event;
  const std::optional<std::string> agent_id;
  EventFrameText frame;
};
}  // namespace

HubItem HubItem::of(protocol::Event event, std::optional<std::string> agent_id) {
  auto block = std::make_shared<HubBlock>(std::move(event), std::move(agent_id));
  HubItem item;
  item.agent_id = block->agent_id ? &*block->agent_id : nullptr;
  item.frame = &block->frame;
  const protocol::Event* published = &block->event;
  item.event = std::shared_ptr<const protocol::Event>(std::move(block), published);
  return item;
}

void Hub::publish(std::string agent_id, protocol::Event event) const {
  publish(HubItem::of(std::move(event), std::move(agent_id)));
}

void Hub::publish(protocol::Event event) const { publish(HubItem::of(std::move(event))); }

// The waiter lives in the wait's own frame: one kept with the subscription would hold on to
// the runtime of its first wait, which a subscription may outlive.
Task<HubReceived> Hub::Subscription::receive() { return internal::receive<HubItem>(receiver_); }

}  // namespace yw::daemon
