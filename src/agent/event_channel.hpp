// event_channel.hpp: the one channel per session that carries ProviderEvents to the agent's
// actor. It holds kEventRoom events; a sender waits for room, so a slow actor slows the
// protocol reader (and through it the agent's output pipe) instead of losing events.
//
// The actor itself calls the session operations, and some of them wait for the reader (a
// control answer) or emit events of their own. While such an operation runs the actor takes
// nothing off the channel, so a full channel would stall both sides. Each operation therefore
// holds an OperationScope: while one lives, sends never wait for room. The excess is bounded
// by the operation's own time limits and is taken off in order once the actor reads again.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "agent/provider_event.hpp"
#include "core/asio_fwd.hpp"

namespace yw::agent {

inline constexpr std::size_t kEventRoom = 1024;

namespace internal {
struct EventQueue;
struct SenderLife;
}  // namespace internal

struct EventChannel;
EventChannel make_event_channel(std::size_t room = kEventRoom);

class OperationScope final {
 public:
  OperationScope() = default;
  explicit OperationScope(std::shared_ptr<internal::EventQueue> queue);
  OperationScope(OperationScope&&) noexcept = default;
  OperationScope& operator=(OperationScope&&) noexcept;
  ~OperationScope();

 private:
  std::shared_ptr<internal::EventQueue> queue_;
};

// Copies share one channel. A default-made sender belongs to no channel and drops everything.
class EventSender final {
 public:
  EventSender() = default;

  // Waits for room, then queues `event`; drops it when the receiver is gone.
  Task<void> send(ProviderEvent event) const;
  // Sends do not wait for room until the scope ends.
  OperationScope operation() const;
  bool receiver_gone() const;

 private:
  friend EventChannel make_event_channel(std::size_t room);
  std::shared_ptr<internal::EventQueue> queue_;
  std::shared_ptr<internal::SenderLife> life_;
};

// Owned by the actor. Dropping it closes the channel: later events are dropped and waiting
// senders go on.
class EventReceiver final {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // The next event in order; nothing once every sender is gone and every event was taken.
  Task<std::optional<ProviderEvent>> next();
  // The next event when one is waiting.
  std::optional<ProviderEvent> try_next();
  std::size_t waiting() const;
  // Returns once an event waits or every sender is gone, taking nothing: a wait that loses a
  // race against another wait loses no event.
  Task<void> ready();
  // Every sender is gone and every event was taken.
  bool closed() const;

 private:
  friend EventChannel make_event_channel(std::size_t room);
  explicit EventReceiver(std::shared_ptr<internal::EventQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<internal::EventQueue> queue_;
};

struct EventChannel {
  EventSender sender;
  EventReceiver receiver;
};

}  // namespace yw::agent
