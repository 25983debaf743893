// broadcast_receive.hpp: waiting on a broadcast receiver from a coroutine. The wait resumes
// on the waiting coroutine's own executor and can be cancelled; a cancelled wait leaves the
// receiver as it was, so nothing is lost.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "core/broadcast.hpp"

namespace yw::daemon::internal {

// Completes once the receiver has something to give, or with operation_aborted when cancelled.
template <class T, class Token>
auto async_wait_ready(typename Broadcast<T>::Receiver& receiver, Token&& token) {
  namespace asio = boost::asio;
  using Signature = void(boost::system::error_code);
  auto initiation = [&receiver](auto handler) {
    using Handler = decltype(handler);
    using Slot = asio::associated_cancellation_slot_t<Handler>;
    using Executor = asio::associated_executor_t<Handler>;
    Slot slot = asio::get_associated_cancellation_slot(handler);
    Executor executor = asio::get_associated_executor(handler);
    struct Pending {
      Handler handler;
      asio::executor_work_guard<Executor> work;
      Slot cancel_slot;
    };
    auto pending = std::make_shared<std::optional<Pending>>(
        Pending{std::move(handler), asio::make_work_guard(executor), slot});
    // Whoever takes the wake-up back from the receiver owns the completion: the sender's
    // wake-up or the cancellation, never both.
    auto complete = [pending](boost::system::error_code ec) {
      auto executor = (*pending)->work.get_executor();
      asio::post(executor, [pending, ec] {
        Pending taken = std::move(**pending);
        pending->reset();
        if (taken.cancel_slot.is_connected()) taken.cancel_slot.clear();
        std::move(taken.handler)(ec);
      });
    };
    if (slot.is_connected())
      slot.assign([&receiver, complete](asio::cancellation_type) {
        if (receiver.cancel_notify()) complete(asio::error::operation_aborted);
      });
    if (!receiver.notify_when_ready([complete] { complete({}); })) complete({});
  };
  return asio::async_initiate<Token, Signature>(initiation, token);
}

// The next item, lag report or end of the channel, waiting as long as it takes.
template <class T>
boost::asio::awaitable<Received<T>> receive(typename Broadcast<T>::Receiver& receiver) {
  for (;;) {
    if (auto got = receiver.try_receive()) co_return std::move(*got);
    co_await async_wait_ready<T>(receiver, boost::asio::use_awaitable);
  }
}

}  // namespace yw::daemon::internal
