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

Hub::Subscription::Subscription(Broadcast<HubItem>::Receiver receiver) : receiver_(std::move(receiver)) {}
Hub::Subscription::Subscription(Subscription&&) noexcept = default;
Hub::Subscription::~Subscription() = default;

Task<HubReceived> Hub::Subscription::receive() {
  if (!waiter_) {
    auto executor = co_await boost::asio::this_coro::executor;
    waiter_ = std::make_unique<internal::CoroutineWaiter>(executor);
  }
  co_return co_await internal::receive<HubItem>(receiver_, *waiter_);
}

}  // namespace yw::daemon
