// broadcast.hpp: a bounded broadcast channel. Every receiver sees each item sent after it
// subscribed, in one order shared by all receivers. Senders never wait: a receiver that falls
// more than `capacity` items behind loses the oldest and is told how many. Safe from any
// thread; waiting is left to the caller through a waiter it registers, so no runtime is
// assumed. Neither a send nor a wait allocates once the channel has seen its receivers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace yw {

// The receiver fell behind: `missed` items were overwritten before it took them.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

// Every sender is gone and the receiver has taken everything that was left.
struct ChannelClosed {
  bool operator==(const ChannelClosed&) const = default;
};

template <class T>
using Received = std::variant<T, Lagged, ChannelClosed>;

// Told that a receiver it waits on has something to give: once for each registration that
// was not cancelled. ready() runs on the sender's thread with no lock held; it must only hand
// the news on, never wait nor touch the channel. The waiter is the caller's and must outlive
// its registration.
class BroadcastWaiter {
 public:
  virtual void ready() = 0;

 protected:
  ~BroadcastWaiter() = default;
};

// The sending handle. Copies share the channel; it closes when the last copy goes.
template <class T>
class Broadcast final {
  struct State;

 public:
  class Receiver;

  explicit Broadcast(std::size_t capacity);

  // Never waits. With no receiver the item is dropped at once.
  void send(T item) const;
  // Sees the items sent from now on.
  Receiver subscribe() const;

 private:
  // Closes the channel when the last sender copy lets go of it.
  struct Closer {
    std::shared_ptr<State> state;
    explicit Closer(std::shared_ptr<State> s) : state(std::move(s)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() { state->close(); }
  };

  std::shared_ptr<Closer> closer_;
};

template <class T>
class Broadcast<T>::Receiver final {
 public:
  Receiver(Receiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), wait_(std::move(other.wait_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
      wait_ = std::move(other.wait_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Frees the slots that only this receiver was still holding.
  ~Receiver() { release(); }

  // The next item, a lag report, or the end; empty when nothing has arrived yet.
  std::optional<Received<T>> try_receive();
  // What successive try_receive calls would give, up to `most` of them, appended to `out` in
  // one lock, so that a receiver far behind does not take the lock that every sender and
  // receiver shares once an item. Fewer than `most`: nothing was left to take.
  void receive_some(std::vector<Received<T>>& out, std::size_t most);

  // Arranges one call of `waiter.ready()` as soon as try_receive has `at_least` items to give
  // (or the end), in place of any waiter registered before. Returns false, keeping nothing,
  // when it has them already. A receiver that looks again anyway before long asks for more
  // than one, so that the senders do not wake it for each item.
  bool notify_when_ready(BroadcastWaiter& waiter, std::size_t at_least = 1);
  // Drops the registration. True: the waiter had not been called and will not be. False:
  // there was none, or its call has begun, and then it has returned by the time this does,
  // so the waiter may go.
  bool cancel_notify();

 private:
  friend class Broadcast;
  struct Wait;
  Receiver(std::shared_ptr<State> state, std::uint64_t next, std::unique_ptr<Wait> wait)
      : state_(std::move(state)), next_(next), wait_(std::move(wait)) {}
  void release();
  // The next item, lag or end, under the state's lock; none while nothing is there.
  std::optional<Received<T>> take_locked();

  std::shared_ptr<State> state_;
  std::uint64_t next_ = 0;  // sequence number of the next item to take
  std::unique_ptr<Wait> wait_;  // its registration, at an address that moves do not change
};

// A receiver's registration; every field is guarded by the channel's lock.
template <class T>
struct Broadcast<T>::Receiver::Wait {
  BroadcastWaiter* waiter = nullptr;  // set while registered
  std::uint64_t due = 0;  // the waiter is called once `tail` reaches it
  std::size_t index = 0;  // its place among the waiting ones
  int calls = 0;  // calls of ready() taken by senders and not yet returned
};

template <class T>
struct Broadcast<T>::State {
  using Wait = typename Receiver::Wait;
  struct Slot {
    std::uint64_t seq = 0;
    std::size_t remaining = 0;  // receivers that have yet to take it
    std::optional<T> value;
  };
  struct Call {
    Wait* wait;
    BroadcastWaiter* waiter;
  };

  explicit State(std::size_t capacity) : slots(capacity) {}

  std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }
  Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }

  void add_waiting(Wait& wait, BroadcastWaiter& waiter, std::uint64_t due) {
    if (!wait.waiter) {
      wait.index = waiting.size();
      waiting.push_back(&wait);
    }
    wait.waiter = &waiter;
    wait.due = due;
    soonest = std::min(soonest, due);
  }
  void remove_waiting(Wait& wait) {
    Wait* last = waiting.back();
    waiting[wait.index] = last;
    last->index = wait.index;
    waiting.pop_back();
    wait.waiter = nullptr;
  }

  // Under the lock: the registrations that are due (all of them once the channel is closed),
  // taken for calling. The list is one the senders keep for reuse, so waking allocates nothing
  // once each sender has had one.
  std::vector<Call> take_waiting() {
    std::vector<Call> calls;
    if (waiting.empty() || (!closed && tail < soonest)) return calls;
    if (!spare.empty()) {
      calls = std::move(spare.back());
      spare.pop_back();
    }
    soonest = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < waiting.size();) {
      Wait* wait = waiting[i];
      if (!closed && tail < wait->due) {
        soonest = std::min(soonest, wait->due);
        ++i;
        continue;
      }
      calls.push_back({wait, wait->waiter});
      ++wait->calls;
      remove_waiting(*wait);  // its place is the last one's now: `i` is looked at again
    }
    return calls;
  }
  // Without the lock: calls them, then tells a receiver that waits to let go of its waiter.
  void call(std::vector<Call> calls) {
    if (calls.empty()) return;
    for (const Call& c : calls) c.waiter->ready();
    std::lock_guard lock(mutex);
    for (const Call& c : calls) --c.wait->calls;
    if (blocked > 0) returned.notify_all();
    calls.clear();
    spare.push_back(std::move(calls));
  }
  // Under the lock held by `lock`: drops the registration, or waits until the calls taken
  // for it have returned. True when it was dropped before any call.
  bool unregister(std::unique_lock<std::mutex>& lock, Wait& wait) {
    if (wait.waiter) {
      remove_waiting(wait);
      return true;
    }
    ++blocked;
    returned.wait(lock, [&] { return wait.calls == 0; });
    --blocked;
    return false;
  }

  void close() {
    std::vector<Call> calls;
    {
      std::lock_guard lock(mutex);
      closed = true;
      calls = take_waiting();
    }
    call(std::move(calls));
  }

  std::mutex mutex;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // sequence number of the next item sent
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<Wait*> waiting;  // registered receivers
  std::uint64_t soonest = std::numeric_limits<std::uint64_t>::max();  // at most the least `due` of them
  std::vector<std::vector<Call>> spare;
  std::condition_variable returned;  // a sender's calls have returned
  std::size_t blocked = 0;  // receivers waiting on `returned`
};

template <class T>
Broadcast<T>::Broadcast(std::size_t capacity) {
  check(capacity > 0, "a broadcast channel needs room for one item");
  closer_ = std::make_shared<Closer>(std::make_shared<State>(capacity));
}

template <class T>
void Broadcast<T>::send(T item) const {
  check(closer_ != nullptr, "send on a moved-from broadcast handle");
  State& state = *closer_->state;
  std::vector<typename State::Call> calls;
  std::optional<T> overwritten;  // destroyed after the lock is released
  {
    std::lock_guard lock(state.mutex);
    auto& slot = state.slot(state.tail);
    overwritten = std::move(slot.value);
    slot.seq = state.tail;
    slot.remaining = state.receivers;
    if (state.receivers > 0) slot.value = std::move(item);
    else slot.value.reset();
    ++state.tail;
    calls = state.take_waiting();
  }
  state.call(std::move(calls));
}

template <class T>
typename Broadcast<T>::Receiver Broadcast<T>::subscribe() const {
  check(closer_ != nullptr, "subscribe on a moved-from broadcast handle");
  State& state = *closer_->state;
  std::lock_guard lock(state.mutex);
  ++state.receivers;
  return Receiver(closer_->state, state.tail, std::make_unique<typename Receiver::Wait>());
}

template <class T>
std::optional<Received<T>> Broadcast<T>::Receiver::take_locked() {
  if (next_ == state_->tail) {
    if (state_->closed) return Received<T>(ChannelClosed{});
    return std::nullopt;
  }
  if (const std::uint64_t oldest = state_->oldest(); next_ < oldest) {
    const std::uint64_t missed = oldest - next_;
    next_ = oldest;
    return Received<T>(Lagged{missed});
  }
  auto& slot = state_->slot(next_);
  check(slot.seq == next_ && slot.value.has_value(), "broadcast slot lost its item");
  ++next_;
  if (--slot.remaining > 0) return Received<T>(std::in_place_index<0>, *slot.value);
  std::optional<Received<T>> item(std::in_place, std::in_place_index<0>, std::move(*slot.value));
  slot.value.reset();
  return item;
}

template <class T>
std::optional<Received<T>> Broadcast<T>::Receiver::try_receive() {
  check(state_ != nullptr, "receive on a moved-from receiver");
  std::lock_guard lock(state_->mutex);
  return take_locked();
}

template <class T>
void Broadcast<T>::Receiver::receive_some(std::vector<Received<T>>& out, std::size_t most) {
  check(state_ != nullptr, "receive on a moved-from receiver");
  std::lock_guard lock(state_->mutex);
  for (std::size_t taken = 0; taken < most; ++taken) {
    auto item = take_locked();
    if (!item) return;
    const bool closed = std::holds_alternative<ChannelClosed>(*item);
    out.push_back(std::move(*item));
    if (closed) return;
  }
}

template <class T>
bool Broadcast<T>::Receiver::notify_when_ready(BroadcastWaiter& waiter, std::size_t at_least) {
  check(state_ != nullptr, "wait on a moved-from receiver");
  check(at_least > 0, "a wait is for one item at least");
  std::lock_guard lock(state_->mutex);
  if (state_->tail - next_ >= at_least || state_->closed) return false;
  state_->add_waiting(*wait_, waiter, next_ + at_least);
  return true;
}

template <class T>
bool Broadcast<T>::Receiver::cancel_notify() {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  return state_->unregister(lock, *wait_);
}

template <class T>
void Broadcast<T>::Receiver::release() {
  if (!state_) return;
  std::vector<T> freed;  // destroyed after the lock is released
  {
    std::unique_lock lock(state_->mutex);
    for (std::uint64_t seq = std::max(next_, state_->oldest()); seq < state_->tail; ++seq) {
      auto& slot = state_->slot(seq);
      if (--slot.remaining == 0 && slot.value) {
        freed.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
    --state_->receivers;
    (void)state_->unregister(lock, *wait_);
  }
  state_.reset();
  wait_.reset();
}

}  // namespace yw
