// hub.hpp: the event hub, where state changes meet the clients and tasks that must hear of
// them. Every subscription sees each event published after it began, in one order for all;
// one that falls more than 8192 events behind is told how many it lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/broadcast.hpp"

namespace yw::protocol {
// The client protocol's event record. The hub only carries it, so a declaration is enough.
struct Event;
}  // namespace yw::protocol

namespace yw::daemon {

inline constexpr std::size_t kHubCapacity = 8192;

// An event's frame text, written by the first session that sends the event unchanged and
// shared by every other one. Sessions that come to it at the same time each write it and the
// first to be done keeps its text: none waits on another.
struct EventFrameText {
  EventFrameText() = default;
  EventFrameText(const EventFrameText&) = delete;
  EventFrameText& operator=(const EventFrameText&) = delete;
  ~EventFrameText() { delete text.load(std::memory_order_acquire); }
  std::atomic<const std::string*> text = nullptr;  // an empty text: the event could not be written
};

// A published event. The event, its agent and its frame text are made in one block, which the
// event's pointer keeps alive: copying an item, as every subscription's take does, costs one
// count of the block and no copy of the agent's id.
struct HubItem {
  // Shared, never changed after publishing: each subscription gets the same event.
  std::shared_ptr<const protocol::Event> event;
  // Set for an agent's timeline traffic, so a subscriber can pick one agent without reading
  // the event.
  const std::string* agent_id = nullptr;
  EventFrameText* frame = nullptr;

  static HubItem of(protocol::Event event, std::optional<std::string> agent_id = std::nullopt);
};

// What a receive gives: the next item, a lag report, or the end of the hub.
using HubReceived = Received<HubItem>;

// A handle to the hub; copies share it. The hub ends when the last copy goes.
class Hub final {
 public:
  class Subscription;

  Hub() : channel_(kHubCapacity) {}

  // Never waits; with nobody subscribed the item is dropped.
  void publish(HubItem item) const { channel_.send(std::move(item)); }
  // An event of one agent's timeline traffic (`timeline`, `text_delta`).
  void publish(std::string agent_id, protocol::Event event) const;
  // Any other event.
  void publish(protocol::Event event) const;
  Subscription subscribe() const;

 private:
  Broadcast<HubItem> channel_;
};

class Hub::Subscription final {
 public:
  // Waits for the next item. Cancelling the wait loses nothing.
  Task<HubReceived> receive();

  // For a loop that waits on the hub beside other sources of its own: the next item if one
  // is there, and a waiter told once the next one is (see Broadcast::Receiver).
  std::optional<HubReceived> try_receive() { return receiver_.try_receive(); }
  void receive_some(std::vector<HubReceived>& out, std::size_t most) { receiver_.receive_some(out, most); }
  bool notify_when_ready(BroadcastWaiter& waiter, std::size_t at_least = 1) {
    return receiver_.notify_when_ready(waiter, at_least);
  }
  bool cancel_notify() { return receiver_.cancel_notify(); }

 private:
  friend class Hub;
  explicit Subscription(Broadcast<HubItem>::Receiver receiver) : receiver_(std::move(receiver)) {}

  Broadcast<HubItem>::Receiver receiver_;
};

inline Hub::Subscription Hub::subscribe() const { return Subscription(channel_.subscribe()); }

}  // namespace yw::daemon
