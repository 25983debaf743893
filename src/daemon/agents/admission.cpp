/*
 * Implements the gate as two counts and a flag under a mutex, with waiting coroutines suspended on
 * channels rather than blocking a thread. A caller that cannot enter leaves a signal in the list
 * and sleeps; each release wakes every waiter, and each tests the state again, so waiters have no
 * fixed order. Holds share ownership of the state and can outlive the gate object.
 */
#include "daemon/agents/admission.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace yw::daemon::agents {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct AdmissionGate::State {
  std::mutex mutex;
  std::size_t shared = 0;
  bool exclusive = false;
  std::size_t exclusive_waiting = 0;
  std::vector<std::shared_ptr<Signal>> waiting;

  // A waiting exclusive caller counts as much as a holding one; otherwise a steady flow of shared
  // holders could keep it out for ever.
  bool shared_free() const { return !exclusive && exclusive_waiting == 0 && shared < kSharedPlaces; }

  // The caller must hold the mutex. Woken waiters are dropped from the list and add a new signal
  // if they have to wait again.
  void wake_all() {
    for (const auto& signal : waiting) signal->try_send(boost::system::error_code());
    waiting.clear();
  }
};

AdmissionGate::AdmissionGate() : state_(std::make_shared<State>()) {}

AdmissionGate::Hold::Hold(Hold&& other) noexcept
    : state_(std::move(other.state_)), exclusive_(other.exclusive_) {}

AdmissionGate::Hold& AdmissionGate::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

AdmissionGate::Hold::~Hold() { release(); }

void AdmissionGate::Hold::release() {
  if (!state_) return;
  // Emptying the member first makes a second release do nothing, so a moved-from hold gives
  // nothing back.
  auto state = std::exchange(state_, nullptr);
  std::lock_guard lock(state->mutex);
  if (exclusive_) state->exclusive = false;
  else --state->shared;
  state->wake_all();
}

Task<AdmissionGate::Hold> AdmissionGate::shared() const {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Room for one message keeps a wake-up that arrives after the unlock but before the receive.
    auto signal = std::make_shared<Signal>(executor, 1);
    {
      std::lock_guard lock(state_->mutex);
      if (state_->shared_free()) {
        ++state_->shared;
        co_return Hold(state_, false);
      }
      state_->waiting.push_back(signal);
    }
    co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

std::optional<AdmissionGate::Hold> AdmissionGate::try_shared() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->shared_free()) return std::nullopt;
  ++state_->shared;
  return Hold(state_, false);
}

Task<AdmissionGate::Hold> AdmissionGate::exclusive() const {
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(state_->mutex);
    // Announced before the first test, so new shared holders are refused from here on while the
    // present ones leave.
    ++state_->exclusive_waiting;
  }
  for (;;) {
    auto signal = std::make_shared<Signal>(executor, 1);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->exclusive && state_->shared == 0) {
        --state_->exclusive_waiting;
        state_->exclusive = true;
        co_return Hold(state_, true);
      }
      state_->waiting.push_back(signal);
    }
    co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace yw::daemon::agents
