// test_support.hpp: for tests only, shared by every library's tests: the temporary folder, and
// a coroutine run to its end under a time limit, so that no test can hang.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "core/asio_fwd.hpp"
#include "core/temp_dir.hpp"

namespace yw::testing {

// Runs `task` on `io` until it finishes; fails the test instead of hanging past `limit`.
template <class T>
std::optional<T> run_within(boost::asio::io_context& io, std::chrono::milliseconds limit, Task<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    result.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (!result) ADD_FAILURE() << "task did not finish within " << limit.count() << " ms";
  return result;
}

inline bool run_within(boost::asio::io_context& io, std::chrono::milliseconds limit, Task<void> task) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
    done = true;
    io.stop();
  });
  io.restart();
  io.run_for(limit);
  if (!done) ADD_FAILURE() << "task did not finish within " << limit.count() << " ms";
  return done;
}

}  // namespace yw::testing
