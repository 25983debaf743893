// async_wake.hpp: waiting from a coroutine on the runtime-free wake-up callbacks of core's
// watchable value, cancellation token and task tracker. The wait resumes on the waiting
// coroutine's executor and can itself be cancelled; whoever takes the wake-up back (the
// callback or the cancellation) owns the completion, never both. Include from .cpp files only.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancel_token.hpp"
#include "core/watchable.hpp"

namespace yw {

// `arm(wake)` registers `wake` and returns its ticket, or 0 when the condition holds already;
// `disarm(ticket)` drops a registration and says whether it was still there.
template <class Arm, class Disarm, class CompletionToken>
auto async_wake(Arm arm, Disarm disarm, CompletionToken&& token) {
  namespace asio = boost::asio;
  using Signature = void(boost::system::error_code);
  auto initiation = [arm = std::move(arm), disarm = std::move(disarm)](auto handler) mutable {
    using Handler = decltype(handler);
    using Slot = asio::associated_cancellation_slot_t<Handler>;
    using Executor = asio::associated_executor_t<Handler>;
    Slot slot = asio::get_associated_cancellation_slot(handler);
    Executor executor = asio::get_associated_executor(handler);
    struct Pending {
      std::mutex lock;
      std::optional<Handler> handler;
      std::optional<asio::executor_work_guard<Executor>> work;
      Slot cancel_slot;
    };
    auto pending = std::make_shared<Pending>();
    pending->handler.emplace(std::move(handler));
    pending->work.emplace(asio::make_work_guard(executor));
    pending->cancel_slot = slot;
    auto complete = [pending](boost::system::error_code ec) {
      auto executor = pending->work->get_executor();
      asio::post(executor, [pending, ec] {
        Handler taken = std::move(*pending->handler);
        pending->handler.reset();
        pending->work.reset();
        if (pending->cancel_slot.is_connected()) pending->cancel_slot.clear();
        std::move(taken)(ec);
      });
    };
    std::uint64_t ticket = arm([complete] { complete({}); });
    if (ticket == 0) {
      complete({});
      return;
    }
    if (slot.is_connected())
      slot.assign([disarm, ticket, complete](asio::cancellation_type) mutable {
        if (disarm(ticket)) complete(asio::error::operation_aborted);
      });
  };
  return asio::async_initiate<CompletionToken, Signature>(initiation, token);
}

// Until the watchable's epoch is past `seen`.
template <class T>
boost::asio::awaitable<void> changed(const Watchable<T>& value, std::uint64_t seen) {
  co_await async_wake([&value, seen](std::function<void()> wake) { return value.notify_after(seen, std::move(wake)); },
                      [&value](std::uint64_t ticket) { return value.cancel_notify(ticket); },
                      boost::asio::use_awaitable);
}

// Until `holds` is true of the watchable's value; gives that value. Value and epoch come from one
// read: a change landing between a read of the value and a read of the epoch would be waited
// past for ever.
template <class T, class Pred>
boost::asio::awaitable<T> until(const Watchable<T>& value, Pred holds) {
  for (;;) {
    auto [now, seen] = value.get_with_epoch();
    if (holds(std::as_const(now))) co_return std::move(now);
    co_await changed(value, seen);
  }
}

// Until the flag is set.
inline boost::asio::awaitable<void> until(const Watchable<bool>& flag) {
  (void)co_await until(flag, [](bool set) { return set; });
}

// Until the token is cancelled.
inline boost::asio::awaitable<void> cancelled(const CancelToken& token) {
  co_await async_wake([&token](std::function<void()> wake) { return token.on_cancel(std::move(wake)); },
                      [&token](std::uint64_t ticket) { return token.forget(ticket); }, boost::asio::use_awaitable);
}

// As `cancelled`, for a race that reads only which side ended first: taken back by the race,
// the wait ends without an exception, which costs more than many a short task it races.
inline boost::asio::awaitable<void> cancelled_or_taken_back(const CancelToken& token) {
  (void)co_await async_wake([&token](std::function<void()> wake) { return token.on_cancel(std::move(wake)); },
                            [&token](std::uint64_t ticket) { return token.forget(ticket); },
                            boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Until the tracker is closed and empty.
inline boost::asio::awaitable<void> done(const TaskTracker& tracker) {
  co_await async_wake([&tracker](std::function<void()> wake) { return tracker.on_done(std::move(wake)); },
                      [&tracker](std::uint64_t ticket) { return tracker.forget(ticket); }, boost::asio::use_awaitable);
}

}  // namespace yw
