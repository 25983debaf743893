// run_on: a task on another executor gives its result or its exception to the caller, takes the
// caller's cancellation, and a cancellation that arrives while the task is finishing reaches
// nothing (Boost's own co_spawn hand-over writes into freed memory there; the sanitizer build
// reports it).
#include "core/run_on.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace yw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunOn, GivesTheResultOrTheExceptionOfATaskOnAPool) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::optional<std::string> got;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto there = co_await run_on(pool.get_executor(), []() -> Task<std::thread::id> {
          co_return std::this_thread::get_id();
        }());
        EXPECT_NE(there, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller) << "the caller goes on on its own executor";
        try {
          co_await run_on(pool.get_executor(), []() -> Task<void> {
            throw std::runtime_error("broken");
            co_return;
          }());
        } catch (const std::runtime_error& e) {
          got = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "broken");
}

TEST(RunOn, TheCallersCancellationReachesTheTask) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::cancellation_signal stop;
  bool cancelled = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await run_on(strand, [&]() -> Task<void> {
          asio::steady_timer long_wait(co_await asio::this_coro::executor, 60s);
          boost::system::error_code ec;
          co_await long_wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          cancelled = ec == asio::error::operation_aborted;
        }());
      },
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](auto) { stop.emit(asio::cancellation_type::terminal); });
  io.run_for(10s);
  EXPECT_TRUE(cancelled);
}

// The cancellation is emitted on the caller's side, its hand-over to the strand queues behind
// the task's last step, and the task ends first.
TEST(RunOn, ACancellationArrivingAsTheTaskEndsReachesNothing) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::cancellation_signal stop;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        result = co_await run_on(strand, [&]() -> Task<int> {
          asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          co_return 7;
        }());
      },
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  io.run_for(10s);
  EXPECT_EQ(result, 7);
}

}  // namespace
}  // namespace yw
