// sync.hpp: the two channels between the agent manager and an actor: a one-shot reply and
// the bounded command mailbox. Both wake their waiter first and let it take the value
// afterwards, so a wait that loses a race against another branch loses nothing. Includes
// Asio: for the agents' .cpp files only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/asio_fwd.hpp"

namespace yw::daemon::agents {

namespace sync_detail {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Meant to be called after the mutex is released, so a woken coroutine doesn't run into a held
// lock. try_send never waits, and a signal whose waiter has given up just keeps the message.
inline void wake(const std::vector<std::shared_ptr<Signal>>& signals) {
  for (const auto& signal : signals) signal->try_send(boost::system::error_code());
}

// The error is received as a value and dropped, so a return does not prove that anything arrived:
// callers check their state again in a loop. The pointer is taken by value to keep the signal
// alive while suspended.
inline Task<void> wait_on(std::shared_ptr<Signal> signal) {
  co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace sync_detail

// ---- one-shot reply ----

template <class T>
struct OneShotState {
  // Guards every field below.
  std::mutex mutex;
  // Still empty after `finished` when the sender went away without a value.
  std::optional<T> value;
  bool finished = false;  // a value was sent or the sender was dropped
  bool receiver_gone = false;
  std::shared_ptr<sync_detail::Signal> waiter;
};

// The sending end, move-only. Its reply is finished once at most, by send(), by destruction or by
// being assigned over, so a receiver is not left waiting for a sender that no longer exists.
template <class T>
class ReplySender final {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      // Ends the old reply first; replacing the pointer alone would leave that reply's receiver
      // waiting for good.
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { finish(std::nullopt); }

  void send(T value) { finish(std::move(value)); }
  bool receiver_gone() const {
    // An empty sender, default-made, moved from or already used, counts as having no receiver.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void finish(std::optional<T> value) {
    if (!state_) return;
    // Emptying the sender first makes a second send() and the later destructor do nothing.
    auto state = std::exchange(state_, nullptr);
    std::shared_ptr<sync_detail::Signal> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) return;
      state->finished = true;
      state->value = std::move(value);
      waiter = std::exchange(state->waiter, nullptr);
    }
    // Sent outside the lock. If no one was waiting, the value stays in the state and the next
    // wait() finds it at once.
    if (waiter) waiter->try_send(boost::system::error_code());
  }

  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class ReplyReceiver final {
 public:
  explicit ReplyReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() {
    // A moved-from receiver has no state to mark. The mark wakes nobody; the sender has to ask
    // receiver_gone().
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value, or nothing when the sender was dropped without one.
  Task<std::optional<T>> wait() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      // Room for one message keeps a wake that comes between unlocking and waiting.
      auto waiter = std::make_shared<sync_detail::Signal>(executor, 1);
      {
        std::lock_guard lock(state_->mutex);
        // Moves the value out, so a reply is good for one successful wait.
        if (state_->finished) co_return std::move(state_->value);
        // Registered under the same lock as the check: the sender either has finished already or
        // will find this waiter.
        state_->waiter = waiter;
      }
      co_await sync_detail::wait_on(waiter);
    }
  }

 private:
  std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto state = std::make_shared<OneShotState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

// ---- bounded mailbox ----

template <class T>
struct MailboxState {
  explicit MailboxState(std::size_t room) : room(room) {}
  // The most items held at once. With 0, a send would wait until the receiver closes.
  const std::size_t room;
  std::mutex mutex;
  std::deque<T> items;
  bool receiver_closed = false;
  bool senders_gone = false;
  // One slot, so one coroutine at a time may wait on the receiving side; a later wait replaces the
  // earlier one.
  std::shared_ptr<sync_detail::Signal> receiver_waiting;
  // May still hold signals of sends that were abandoned; a take or a close empties the list.
  std::vector<std::shared_ptr<sync_detail::Signal>> senders_waiting;
};

// Shared by all copies of a sender, so its destructor runs when the last copy goes. MailboxState
// can't tell that moment itself, because the receiver holds it too.
template <class T>
struct MailboxSenders {
  explicit MailboxSenders(std::shared_ptr<MailboxState<T>> state) : state(std::move(state)) {}
  ~MailboxSenders() {
    std::shared_ptr<sync_detail::Signal> waiter;
    {
      std::lock_guard lock(state->mutex);
      state->senders_gone = true;
      waiter = std::exchange(state->receiver_waiting, nullptr);
    }
    if (waiter) waiter->try_send(boost::system::error_code());
  }
  std::shared_ptr<MailboxState<T>> state;
};

// Copies share one mailbox; when the last copy goes, the receiver sees the end.
template <class T>
class MailboxSender final {
 public:
  // Belongs to no mailbox: closed() is true, and send() must not be called on it.
  MailboxSender() = default;
  explicit MailboxSender(std::shared_ptr<MailboxState<T>> state)
      : state_(state), life_(std::make_shared<MailboxSenders<T>>(std::move(state))) {}

  // Waits for room; gives the item back when the receiver is closed.
  Task<std::optional<T>> send(T item) const {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<sync_detail::Signal> wake_receiver;
      std::shared_ptr<sync_detail::Signal> waiter;
      {
        std::lock_guard lock(state_->mutex);
        // The item is moved only when it is queued, so after any number of waits it can still be
        // handed back whole.
        if (state_->receiver_closed) co_return std::optional<T>(std::move(item));
        if (state_->items.size() < state_->room) {
          state_->items.push_back(std::move(item));
          wake_receiver = std::exchange(state_->receiver_waiting, nullptr);
        } else {
          waiter = std::make_shared<sync_detail::Signal>(executor, 1);
          state_->senders_waiting.push_back(waiter);
        }
      }
      if (!waiter) {
        if (wake_receiver) wake_receiver->try_send(boost::system::error_code());
        co_return std::nullopt;
      }
      // Being woken is no promise of room: all waiting senders wake for one free place, and those
      // that find it taken queue up again. A send abandoned here never puts its item in.
      co_await sync_detail::wait_on(waiter);
    }
  }

  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<MailboxState<T>> state_;
  std::shared_ptr<MailboxSenders<T>> life_;
};

template <class T>
class MailboxReceiver final {
 public:
  explicit MailboxReceiver(std::shared_ptr<MailboxState<T>> state) : state_(std::move(state)) {}
  MailboxReceiver(MailboxReceiver&&) noexcept = default;
  MailboxReceiver& operator=(MailboxReceiver&&) noexcept = default;
  ~MailboxReceiver() {
    if (state_) close();
  }

  // Takes the oldest item without waiting, also after close().
  std::optional<T> try_take() {
    std::optional<T> item;
    std::vector<std::shared_ptr<sync_detail::Signal>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      item = std::move(state_->items.front());
      state_->items.pop_front();
      // Wakes every waiting sender for the one free place. Waking a single one could pick a send
      // that was abandoned and leave a live one asleep.
      woken = std::exchange(state_->senders_waiting, {});
    }
    sync_detail::wake(woken);
    return item;
  }
  // An item waits, or every sender is gone.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders_gone;
  }
  bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders_gone;
  }
  // Returns once ready() holds; takes nothing.
  Task<void> wait_ready() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto waiter = std::make_shared<sync_detail::Signal>(executor, 1);
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty() || state_->senders_gone) co_return;
        // Overwrites the signal of a wait that was abandoned earlier. Check and registration share
        // the lock, so no item can slip in unseen between them.
        state_->receiver_waiting = waiter;
      }
      co_await sync_detail::wait_on(waiter);
    }
  }
  // Later sends fail at once; items already in stay readable.
  void close() {
    std::vector<std::shared_ptr<sync_detail::Signal>> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      // Waiting senders wake, see the closed mark and get their items back.
      woken = std::exchange(state_->senders_waiting, {});
    }
    sync_detail::wake(woken);
  }

 private:
  std::shared_ptr<MailboxState<T>> state_;
};

// The two ends share the state, which lives until both are gone; `room` is fixed for its life.
template <class T>
std::pair<MailboxSender<T>, MailboxReceiver<T>> make_mailbox(std::size_t room) {
  auto state = std::make_shared<MailboxState<T>>(room);
  return {MailboxSender<T>(state), MailboxReceiver<T>(state)};
}

}  // namespace yw::daemon::agents
