// deadline.hpp: runs a step under a time limit. The step loses the race at its current wait
// and is destroyed there, so nothing after that wait runs. Includes Asio: for .cpp files only.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "core/asio_fwd.hpp"

namespace yw::agent::internal {

// The step's result, or nothing when `limit` passed first.
template <class T>
Task<std::optional<T>> within(std::chrono::milliseconds limit, Task<T> step) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto first = co_await (std::move(step) || std::move(expired));
  if (first.index() == 0) co_return std::optional<T>(std::move(std::get<0>(first)));
  co_return std::nullopt;
}

// For a step without a result: whether it finished in time.
inline Task<bool> within(std::chrono::milliseconds limit, Task<void> step) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto first = co_await (std::move(step) || std::move(expired));
  co_return first.index() == 0;
}

}  // namespace yw::agent::internal
