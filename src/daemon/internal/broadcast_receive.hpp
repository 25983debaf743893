// broadcast_receive.hpp: waiting on a broadcast receiver from a coroutine. The wait resumes
// on the waiting coroutine's own executor and can be cancelled; a cancelled wait leaves the
// receiver as it was, so nothing is lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "core/broadcast.hpp"

namespace yw::daemon::internal {

// Wakes one coroutine: ready() leaves a signal that its next wait takes, so news that comes
// before the wait is not lost; a signal left over only costs one more look.
class CoroutineWaiter final : public BroadcastWaiter {
 public:
  explicit CoroutineWaiter(boost::asio::any_io_executor executor) : signal_(std::move(executor), 1) {}
  void ready() override { (void)signal_.try_send(boost::system::error_code{}); }
  // Until ready() has been called since the last wait; throws when cancelled.
  boost::asio::awaitable<void> wait() { co_await signal_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

// The next item, lag report or end of the channel, waiting as long as it takes. `waiter`
// stays registered after a cancelled wait, so it must outlive the receiver or be cancelled.
template <class T>
boost::asio::awaitable<Received<T>> receive(typename Broadcast<T>::Receiver& receiver, CoroutineWaiter& waiter) {
  for (;;) {
    if (auto got = receiver.try_receive()) co_return std::move(*got);
    if (receiver.notify_when_ready(waiter)) co_await waiter.wait();
  }
}

// As above with a waiter of its own, for receivers waited on now and then.
template <class T>
boost::asio::awaitable<Received<T>> receive(typename Broadcast<T>::Receiver& receiver) {
  if (auto got = receiver.try_receive()) co_return std::move(*got);
  auto executor = co_await boost::asio::this_coro::executor;
  CoroutineWaiter waiter(executor);
  // The waiter goes with this frame: its registration goes first, however the wait ends.
  struct Unregister {
    typename Broadcast<T>::Receiver& receiver;
    ~Unregister() { (void)receiver.cancel_notify(); }
  } unregister{receiver};
  co_return co_await receive<T>(receiver, waiter);
}

}  // namespace yw::daemon::internal
