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

}  // namespace
}  // namespace yw
