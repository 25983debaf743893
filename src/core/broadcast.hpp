// broadcast.hpp: a bounded broadcast channel. Every receiver sees each item sent after it
// subscribed, in one order shared by all receivers. Senders never wait: a receiver that falls
// more than `capacity` items behind loses the oldest and is told how many. Safe from any
// thread; waiting is left to the caller through a wake-up callback, so no runtime is assumed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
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
      : state_(std::move(other.state_)), next_(other.next_), id_(other.id_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
      id_ = other.id_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Frees the slots that only this receiver was still holding.
  ~Receiver() { release(); }

  // The next item, a lag report, or the end; empty when nothing has arrived yet.
  std::optional<Received<T>> try_receive();

  // Arranges one call of `wake` as soon as try_receive has something to give. Returns false,
  // keeping nothing, when it has something already. `wake` runs on the sender's thread with
  // no lock held; it should only hand the news on.
  bool notify_when_ready(std::function<void()> wake);
  // Drops a wake-up that has not been called. False when there was none, or when it is
  // already being called.
  bool cancel_notify();

 private:
  friend class Broadcast;
  Receiver(std::shared_ptr<State> state, std::uint64_t next, std::uint64_t id)
      : state_(std::move(state)), next_(next), id_(id) {}
  void release();

  std::shared_ptr<State> state_;
  std::uint64_t next_ = 0;  // sequence number of the next item to take
  std::uint64_t id_ = 0;
};

template <class T>
struct Broadcast<T>::State {
  struct Slot {
    std::uint64_t seq = 0;
    std::size_t remaining = 0;  // receivers that have yet to take it
    std::optional<T> value;
  };

  explicit State(std::size_t capacity) : slots(capacity) {}

  std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }
  Slot& slot(std::uint64_t seq) { return slots[seq % slots.size()]; }

  std::vector<std::function<void()>> take_wakers() {
    std::vector<std::function<void()>> out;
    out.reserve(wakers.size());
    for (auto& [id, wake] : wakers) out.push_back(std::move(wake));
    wakers.clear();
    return out;
  }

  void close() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex);
      closed = true;
      wake = take_wakers();
    }
    for (auto& w : wake) w();
  }

  std::mutex mutex;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // sequence number of the next item sent
  std::size_t receivers = 0;
  std::uint64_t next_id = 0;
  bool closed = false;
  std::unordered_map<std::uint64_t, std::function<void()>> wakers;  // by receiver id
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
  std::vector<std::function<void()>> wake;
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
    wake = state.take_wakers();
  }
  for (auto& w : wake) w();
}

template <class T>
typename Broadcast<T>::Receiver Broadcast<T>::subscribe() const {
  check(closer_ != nullptr, "subscribe on a moved-from broadcast handle");
  State& state = *closer_->state;
  std::lock_guard lock(state.mutex);
  ++state.receivers;
  return Receiver(closer_->state, state.tail, state.next_id++);
}

template <class T>
std::optional<Received<T>> Broadcast<T>::Receiver::try_receive() {
  check(state_ != nullptr, "receive on a moved-from receiver");
  std::optional<T> item;
  {
    std::lock_guard lock(state_->mutex);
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
    if (--slot.remaining == 0) {
      item = std::move(slot.value);
      slot.value.reset();
    } else {
      item = *slot.value;
    }
    ++next_;
  }
  return Received<T>(std::in_place_index<0>, std::move(*item));
}

template <class T>
bool Broadcast<T>::Receiver::notify_when_ready(std::function<void()> wake) {
  check(state_ != nullptr, "wait on a moved-from receiver");
  std::lock_guard lock(state_->mutex);
  if (next_ != state_->tail || state_->closed) return false;
  state_->wakers[id_] = std::move(wake);
  return true;
}

template <class T>
bool Broadcast<T>::Receiver::cancel_notify() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->wakers.erase(id_) > 0;
}

template <class T>
void Broadcast<T>::Receiver::release() {
  if (!state_) return;
  std::vector<T> freed;  // destroyed after the lock is released
  {
    std::lock_guard lock(state_->mutex);
    for (std::uint64_t seq = std::max(next_, state_->oldest()); seq < state_->tail; ++seq) {
      auto& slot = state_->slot(seq);
      if (--slot.remaining == 0 && slot.value) {
        freed.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
    --state_->receivers;
    state_->wakers.erase(id_);
  }
  state_.reset();
}

}  // namespace yw
