// test_support.hpp: for tests only, shared by every library's tests: the temporary folder, a
// coroutine run to its end under a time limit, so that no test can hang, and waits for what a
// test's connections see.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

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

// Whether a TCP connection of this machine to `remote_port` has had its peer's FIN and not yet
// been closed on this side (CLOSE_WAIT): a kept connection the test's server closed.
inline bool peer_closed(std::uint16_t remote_port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "08") continue;
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == remote_port) return true;
    }
  }
  return false;
}

// Looks at `condition` every few milliseconds on the calling coroutine's executor, so the
// runtime goes on meanwhile; false when it did not hold within `limit`.
inline Task<bool> wait_until(std::function<bool()> condition, std::chrono::milliseconds limit) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (const auto deadline = std::chrono::steady_clock::now() + limit; !condition();) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace yw::testing
