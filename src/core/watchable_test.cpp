#include "core/watchable.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "core/async_wake.hpp"

namespace yw {
namespace {

TEST(Watchable, OnlyARealChangeAdvancesTheEpochAndWakesEveryWatcher) {
  Watchable<std::string> value("a");
  int woken = 0;
  EXPECT_NE(value.notify_after(0, [&] { ++woken; }), 0u);
  EXPECT_NE(value.notify_after(0, [&] { ++woken; }), 0u);
  EXPECT_FALSE(value.set("a"));
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(value.epoch(), 0u);
  EXPECT_TRUE(value.set("b"));
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(value.get_with_epoch(), std::make_pair(std::string("b"), std::uint64_t{1}));
  // A watcher that saw an older epoch is not kept waiting.
  EXPECT_EQ(value.notify_after(0, [&] { ++woken; }), 0u);
}

TEST(Watchable, ACoroutineResumesOnTheNextChange) {
  boost::asio::io_context io;
  Watchable<int> value(1);
  auto seen = value.epoch();
  auto waited = boost::asio::co_spawn(io, changed(value, seen), boost::asio::use_future);
  io.poll();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  value.set(2);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(Watchable, UntilGivesTheFirstValueThatHolds) {
  boost::asio::io_context io;
  Watchable<int> value(1);
  auto at_least_three = [](int v) { return v >= 3; };
  auto waited = boost::asio::co_spawn(io, until(value, at_least_three), boost::asio::use_future);
  io.poll();
  value.set(2);  // a change that does not hold keeps it waiting
  io.poll();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  value.set(4);
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(waited.get(), 4);
}

TEST(Watchable, UntilSeesASetLandingBetweenItsReadAndItsWait) {
  boost::asio::io_context io;
  Watchable<bool> flag(false);
  int looks = 0;
  // The first look sets the flag after the value was read and before the wait is arranged.
  auto set_on_first_look = [&](bool set) {
    if (looks++ == 0) flag.set(true);
    return set;
  };
  auto waited = boost::asio::co_spawn(io, until(flag, set_on_first_look), boost::asio::use_future);
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(looks, 2);
}

}  // namespace
}  // namespace yw
