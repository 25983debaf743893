/*
 * Asks running_on from outside and from inside posted work, for a strand by its own type and
 * through a type-erased executor, and for an io_context's executor when erased.
 */
#include "core/on_strand.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <array>
#include <future>

namespace yw {
namespace {

namespace asio = boost::asio;

TEST(RunningOn, OnlyWorkOfTheStrandItselfRunsOnIt) {
  asio::thread_pool pool(2);
  // What the actors hold: a strand over a type-erased executor.
  auto mine = asio::make_strand(asio::any_io_executor(pool.get_executor()));
  // Shares the pool with `mine`, so merely being on a pool thread must not count as running on it.
  auto other = asio::make_strand(asio::any_io_executor(pool.get_executor()));
  asio::any_io_executor erased = asio::any_io_executor(mine);
  EXPECT_FALSE(running_on(mine));  // this thread is no worker of the pool
  EXPECT_FALSE(running_on(erased));
  std::promise<std::array<bool, 3>> seen;
  asio::post(mine, [&] { seen.set_value({running_on(mine), running_on(erased), running_on(other)}); });
  // Waiting here keeps the captured locals alive until the posted work has used them.
  auto [typed, through_erased, on_other] = seen.get_future().get();
  EXPECT_TRUE(typed);
  EXPECT_TRUE(through_erased);
  EXPECT_FALSE(on_other);
  pool.join();
}

TEST(RunningOn, AnIoContextsExecutorKnowsItsOwnThread) {
  asio::io_context io;
  asio::any_io_executor erased = io.get_executor();
  // Nothing runs `io` yet, so even the thread that will run it gets false.
  EXPECT_FALSE(running_on(erased));
  bool inside = false;
  asio::post(io, [&] { inside = running_on(erased); });
  io.run();
  EXPECT_TRUE(inside);
}

}  // namespace
}  // namespace yw
