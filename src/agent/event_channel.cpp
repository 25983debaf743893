/*
 * A bounded event queue between sending tasks and one receiving task, shared through a mutex. A
 * task that cannot go on registers a Signal under the lock, releases the lock and waits. Whoever
 * changes the state takes the registered signals under the lock and fires them after releasing it.
 * A woken task checks the state again, because another may have got there first. Open operations
 * lift the size limit, and each side's end is recorded so the other stops waiting.
 */
#include "agent/event_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <vector>

namespace yw::agent {
namespace internal {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Waiters = std::vector<std::shared_ptr<Signal>>;

// Wakes without holding the queue's lock: a woken task may run at once and take it.
void wake(const Waiters& waiters) {
  // Each Signal has room for one message, so a wake sent before the task reaches async_receive is
  // kept, not lost.
  for (const auto& waiter : waiters) waiter->try_send(boost::system::error_code());
}

struct EventQueue {
  explicit EventQueue(std::size_t room) : room(room) {}

  // Not a hard limit: the queue can grow past it while operations is above zero.
  const std::size_t room;
  std::mutex mutex;
  std::deque<ProviderEvent> events;
  std::size_t operations = 0;
  bool receiver_gone = false;
  bool senders_gone = false;
  Waiters senders_waiting;
  // A single slot, so just one task at a time may wait in next or ready; a second would replace
  // the first one's signal.
  std::shared_ptr<Signal> receiver_waiting;

  // Call with the mutex held. Emptying the slot makes sure a signal is handed out once.
  Waiters take_receiver() {
    Waiters taken;
    if (receiver_waiting) taken.push_back(std::exchange(receiver_waiting, nullptr));
    return taken;
  }
};

// Shared by all copies of one sender; its end is the end of every sender.
struct SenderLife {
  explicit SenderLife(std::shared_ptr<EventQueue> queue) : queue(std::move(queue)) {}
  ~SenderLife() {
    Waiters woken;
    {
      std::lock_guard lock(queue->mutex);
      // Queued events are left in place, so the receiver can still drain them before it sees the
      // end.
      queue->senders_gone = true;
      woken = queue->take_receiver();
    }
    wake(woken);
  }
  std::shared_ptr<EventQueue> queue;
};

}  // namespace internal

namespace asio = boost::asio;
using internal::Signal;
using internal::Waiters;

OperationScope::OperationScope(std::shared_ptr<internal::EventQueue> queue) : queue_(std::move(queue)) {
  if (!queue_) return;
  Waiters woken;
  {
    std::lock_guard lock(queue_->mutex);
    ++queue_->operations;
    // With an operation open a full queue accepts events, so every waiting sender can now go
    // ahead.
    woken = std::exchange(queue_->senders_waiting, {});
  }
  internal::wake(woken);
}

OperationScope& OperationScope::operator=(OperationScope&& other) noexcept {
  if (this != &other) {
    // old takes the current queue and lowers its count when the block ends, after queue_ has its
    // new value.
    OperationScope old(std::move(*this));
    queue_ = std::move(other.queue_);
  }
  return *this;
}

OperationScope::~OperationScope() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // No wake is needed: a lower count can only make senders wait, not let them go on.
  --queue_->operations;
}

Task<void> EventSender::send(ProviderEvent event) const {
  if (!queue_) co_return;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Signal> waiter;
    Waiters woken;
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->receiver_gone) co_return;
      // With room 2 and two events queued, a third waits; with an operation open it is appended at
      // once.
      if (queue_->events.size() < queue_->room || queue_->operations > 0) {
        // The event is moved only on the path that returns, so a sender that has to wait still
        // holds it for its next try.
        queue_->events.push_back(std::move(event));
        woken = queue_->take_receiver();
      } else {
        waiter = std::make_shared<Signal>(executor, 1);
        // Registered under the same lock as the check, so room freed in between cannot go
        // unnoticed.
        queue_->senders_waiting.push_back(waiter);
      }
    }
    if (!waiter) {
      internal::wake(woken);
      co_return;
    }
    // as_tuple turns a channel error into a value instead of an exception. The value is ignored
    // because the loop looks at the queue itself.
    co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

OperationScope EventSender::operation() const { return OperationScope(queue_); }

bool EventSender::receiver_gone() const {
  // A sender without a queue reports the receiver as gone, in line with send, which drops the
  // event.
  if (!queue_) return true;
  std::lock_guard lock(queue_->mutex);
  return queue_->receiver_gone;
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    // Destroying old closes the replaced queue: its events are dropped and its waiting senders
    // released.
    EventReceiver old(std::move(*this));
    queue_ = std::move(other.queue_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!queue_) return;
  Waiters woken;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    queue_->events.clear();
    // The woken senders find receiver_gone set and return without queuing their event.
    woken = std::exchange(queue_->senders_waiting, {});
  }
  internal::wake(woken);
}

std::optional<ProviderEvent> EventReceiver::try_next() {
  std::optional<ProviderEvent> event;
  Waiters woken;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->events.empty()) return std::nullopt;
    event = std::move(queue_->events.front());
    queue_->events.pop_front();
    // All waiting senders are woken though one place came free; those that find the queue full
    // again register anew.
    woken = std::exchange(queue_->senders_waiting, {});
  }
  internal::wake(woken);
  return event;
}

Task<std::optional<ProviderEvent>> EventReceiver::next() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (auto event = try_next()) co_return event;
    auto waiter = std::make_shared<Signal>(executor, 1);
    {
      std::lock_guard lock(queue_->mutex);
      // An event may have arrived after try_next let go of the lock. Without this second look the
      // task could sleep beside a filled queue.
      if (!queue_->events.empty()) continue;
      // Reached only with an empty queue, so events left by departed senders are delivered before
      // the end is reported.
      if (queue_->senders_gone) co_return std::nullopt;
      queue_->receiver_waiting = waiter;
    }
    co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

// Waits without taking an event. It also returns when the senders are gone, so a following
// try_next may still give nothing.
Task<void> EventReceiver::ready() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<Signal>(executor, 1);
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->events.empty() || queue_->senders_gone) co_return;
      queue_->receiver_waiting = waiter;
    }
    co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

bool EventReceiver::closed() const {
  std::lock_guard lock(queue_->mutex);
  // Departed senders are not enough: while events remain there is still something to read.
  return queue_->senders_gone && queue_->events.empty();
}

std::size_t EventReceiver::waiting() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->events.size();
}

EventChannel make_event_channel(std::size_t room) {
  auto queue = std::make_shared<internal::EventQueue>(room);
  EventSender sender;
  sender.queue_ = queue;
  sender.life_ = std::make_shared<internal::SenderLife>(queue);
  // The local queue pointer is moved last, after the sender and its life have taken their own
  // shares.
  return EventChannel{std::move(sender), EventReceiver(std::move(queue))};
}

}  // namespace yw::agent
