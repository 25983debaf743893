// queue.hpp: the bounded many-to-one queues between the relay actors, and the wake-up an
// actor's loop sleeps on. Runtime-free: a waiter gives a callback; coroutines wait through
// core's async_wake (queue_wait.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace yw::peer::relay {

// A flag that one loop sleeps on and anyone may raise.
class Wake final {
 public:
  void notify() {
    std::function<void()> waiter;
    {
      std::lock_guard hold(state_->lock);
      state_->raised = true;
      waiter = std::exchange(state_->waiter, nullptr);
    }
    if (waiter) waiter();
  }
  // As async_wake wants: 0 when raised already (and lowered), else a ticket.
  std::uint64_t arm(std::function<void()> wake) const {
    std::lock_guard hold(state_->lock);
    if (std::exchange(state_->raised, false)) return 0;
    // A raw pointer: the state holds the waiter, and only its own notify() calls it.
    state_->waiter = [s = state_.get(), wake = std::move(wake)] {
      s->raised = false;
      wake();
    };
    return 1;
  }
  bool disarm(std::uint64_t) const {
    std::lock_guard hold(state_->lock);
    return std::exchange(state_->waiter, nullptr) != nullptr;
  }

 private:
  struct State {
    std::mutex lock;
    bool raised = false;
    std::function<void()> waiter;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

enum class SendStatus { kSent, kFull, kClosed };

template <class T>
class Queue final {
  struct State {
    std::mutex lock;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::function<void()> on_change;  // the receiver's: an item came or the last sender went
    std::uint64_t next_ticket = 1;
    std::map<std::uint64_t, std::function<void()>> room_waiters;
    explicit State(std::size_t cap) : capacity(cap) {}
    void changed(std::unique_lock<std::mutex>& hold) {
      auto wake = on_change;
      hold.unlock();
      if (wake) wake();
    }
    void room(std::unique_lock<std::mutex>& hold) {
      auto waiters = std::exchange(room_waiters, {});
      hold.unlock();
      for (auto& [t, w] : waiters) w();
    }
  };

 public:
  class Sender final {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard hold(s_->lock);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) {
      release();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // Gives the item back in `item` when it was not taken.
    SendStatus try_send(T& item) const {
      std::unique_lock hold(s_->lock);
      if (s_->receiver_gone) return SendStatus::kClosed;
      if (s_->items.size() >= s_->capacity) return SendStatus::kFull;
      s_->items.push_back(std::move(item));
      s_->changed(hold);
      return SendStatus::kSent;
    }
    bool is_closed() const {
      std::lock_guard hold(s_->lock);
      return s_->receiver_gone;
    }
    // For async_wake: ready when there is room or the queue is closed.
    std::uint64_t arm_room(std::function<void()> wake) const {
      std::lock_guard hold(s_->lock);
      if (s_->receiver_gone || s_->items.size() < s_->capacity) return 0;
      auto ticket = s_->next_ticket++;
      s_->room_waiters.emplace(ticket, std::move(wake));
      return ticket;
    }
    bool disarm_room(std::uint64_t ticket) const {
      std::lock_guard hold(s_->lock);
      return s_->room_waiters.erase(ticket) > 0;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    void release() {
      if (!s_) return;
      std::unique_lock hold(s_->lock);
      if (--s_->senders == 0) s_->changed(hold);
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver final {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { close(); }

    // The next item; none when empty. `closed` tells an empty queue without senders.
    std::optional<T> try_recv(bool* closed = nullptr) {
      std::unique_lock hold(s_->lock);
      if (s_->items.empty()) {
        if (closed) *closed = s_->senders == 0;
        return std::nullopt;
      }
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      s_->room(hold);
      return item;
    }
    // Up to `most` items into `out`; zero with `closed` set when no sender is left.
    std::size_t recv_many(std::vector<T>& out, std::size_t most, bool& closed) {
      std::unique_lock hold(s_->lock);
      closed = s_->items.empty() && s_->senders == 0;
      std::size_t n = 0;
      while (n < most && !s_->items.empty()) {
        out.push_back(std::move(s_->items.front()));
        s_->items.pop_front();
        ++n;
      }
      if (n) s_->room(hold);
      return n;
    }
    bool ready() const {
      std::lock_guard hold(s_->lock);
      return !s_->items.empty() || s_->senders == 0;
    }
    std::size_t size() const {
      std::lock_guard hold(s_->lock);
      return s_->items.size();
    }
    void on_change(std::function<void()> wake) {
      std::lock_guard hold(s_->lock);
      s_->on_change = std::move(wake);
    }
    void close() {
      if (!s_) return;
      std::unique_lock hold(s_->lock);
      s_->receiver_gone = true;
      s_->on_change = nullptr;
      auto dead = std::move(s_->items);  // destroyed after the lock is let go
      s_->room(hold);
      s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace yw::peer::relay
