/*
 * Provides real time through asio timers and manual time for tests. A manual wait registers a
 * waiter with its own channel, and advance() moves both clocks and signals the waiters that have
 * come due. The mutex guards the times and the waiter list, and is not held while a coroutine is
 * suspended.
 */
#include "daemon/agents/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/store.hpp"

namespace yw::daemon::agents {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_ms() const override { return store::now_ms(); }
  Task<void> wait_until(Instant at) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    // as_tuple turns a cancelled wait into an ignored error code instead of an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

struct ManualClock::Waiter {
  Instant at;
  std::shared_ptr<Signal> signal;
};

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now()), wall_ms_(1'700'000'000'000) {}
ManualClock::~ManualClock() = default;

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::int64_t ManualClock::wall_ms() const {
  std::lock_guard lock(mutex_);
  return wall_ms_;
}

Task<void> ManualClock::wait_until(Instant at) const {
  // Room for one signal: if advance() runs after the lock is released but before the receive
  // starts, the signal is kept and not lost.
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mutex_);
    if (now_ >= at) co_return;
    // Waits given up (their frames are gone) hold the only reference left.
    std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& waiter) { return waiter->signal.use_count() == 1; });
    waiters_.push_back(std::make_shared<Waiter>(Waiter{at, signal}));
  }
  co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::vector<std::shared_ptr<Signal>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    wall_ms_ += by.count();
    std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& waiter) {
      // A waiter due exactly at the new time is released.
      if (waiter->at > now_) return false;
      due.push_back(waiter->signal);
      return true;
    });
  }
  // Sent after unlocking, so a woken coroutine can take the mutex.
  for (const auto& signal : due) signal->try_send(boost::system::error_code());
}

}  // namespace yw::daemon::agents
