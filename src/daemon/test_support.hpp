// test_support.hpp: shared by the daemon's tests: runs a coroutine to its end or fails the
// test at a time limit, so no test can hang.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "core/asio_fwd.hpp"
#include "core/test_support.hpp"

namespace yw::daemon::testing {

using yw::testing::run_within;

// Runs `task` to its end and gives its value, throwing past `limit`; any T, default-constructible
// or not.
template <class T>
T finish(boost::asio::io_context& io, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  auto result = run_within(io, limit, wrapped(std::move(task)));
  if (!result || !*result) throw std::runtime_error("timed out");
  return std::move(**result);
}
inline void finish(boost::asio::io_context& io, Task<void> task,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  (void)finish(io, [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)), limit);
}

}  // namespace yw::daemon::testing
