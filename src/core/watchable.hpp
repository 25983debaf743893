// watchable.hpp: a shared value that wakes every watcher when it changes. Each change advances
// an epoch, so a watcher that saw epoch N knows whether it missed anything. Runtime-free:
// waiting is left to the caller through a wake-up callback, like the broadcast channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace yw {

template <class T>
class Watchable final {
  struct State {
    mutable std::shared_mutex lock;
    T value;
    std::uint64_t epoch = 0;
    std::mutex wakers_lock;
    std::uint64_t next_ticket = 1;
    std::unordered_map<std::uint64_t, std::function<void()>> wakers;
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  explicit Watchable(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  // Copies share the value.
  T get() const {
    std::shared_lock hold(state_->lock);
    return state_->value;
  }
  std::uint64_t epoch() const {
    std::shared_lock hold(state_->lock);
    return state_->epoch;
  }
  std::pair<T, std::uint64_t> get_with_epoch() const {
    std::shared_lock hold(state_->lock);
    return {state_->value, state_->epoch};
  }

  // Replaces the value unless it equals the current one; a replacement advances the epoch and
  // wakes every watcher after the lock is released. True when it replaced.
  bool set(T value) {
    {
      std::unique_lock hold(state_->lock);
      if (state_->value == value) return false;
      state_->value = std::move(value);
      ++state_->epoch;
    }
    wake_all();
    return true;
  }

  // Changes the value in place under the lock, always advancing the epoch and waking watchers.
  template <class F>
  void modify(F change) {
    {
      std::unique_lock hold(state_->lock);
      change(state_->value);
      ++state_->epoch;
    }
    wake_all();
  }

  // Arranges one call of `wake` once the epoch is past `seen`. Returns 0, keeping nothing, when
  // it is already; otherwise a ticket for cancel_notify. `wake` runs on the changing thread.
  std::uint64_t notify_after(std::uint64_t seen, std::function<void()> wake) const {
    std::shared_lock hold(state_->lock);
    if (state_->epoch != seen) return 0;
    std::lock_guard guard(state_->wakers_lock);
    std::uint64_t ticket = state_->next_ticket++;
    state_->wakers.emplace(ticket, std::move(wake));
    return ticket;
  }
  // Drops a wake-up not yet called; false when it was called (or is being called) already.
  bool cancel_notify(std::uint64_t ticket) const {
    std::lock_guard guard(state_->wakers_lock);
    return state_->wakers.erase(ticket) > 0;
  }

 private:
  void wake_all() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard guard(state_->wakers_lock);
      wake.reserve(state_->wakers.size());
      for (auto& [ticket, w] : state_->wakers) wake.push_back(std::move(w));
      state_->wakers.clear();
    }
    for (auto& w : wake) w();
  }

  std::shared_ptr<State> state_;
};

}  // namespace yw
