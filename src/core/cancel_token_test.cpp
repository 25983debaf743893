#include "core/cancel_token.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "core/async_wake.hpp"

namespace yw {
namespace {

TEST(CancelToken, CancellingANodeCancelsItsSubtreeOnly) {
  CancelToken root;
  CancelToken a = root.child();
  CancelToken a1 = a.child();
  CancelToken b = root.child();
  int woken = 0;
  EXPECT_NE(a1.on_cancel([&] { ++woken; }), 0u);
  EXPECT_NE(b.on_cancel([&] { woken += 100; }), 0u);
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_EQ(woken, 1);
  a.cancel();  // idempotent: nobody is woken twice
  EXPECT_EQ(woken, 1);
  // Below a cancelled token everything starts cancelled, and a late callback is refused.
  EXPECT_TRUE(a.child().is_cancelled());
  EXPECT_EQ(a1.on_cancel([&] { ++woken; }), 0u);
  root.cancel();
  EXPECT_EQ(woken, 101);
}

TEST(CancelToken, AForgottenCallbackNeverRuns) {
  CancelToken token;
  bool ran = false;
  auto ticket = token.on_cancel([&] { ran = true; });
  EXPECT_TRUE(token.forget(ticket));
  token.cancel();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(token.forget(ticket));
}

TEST(TaskTracker, DoneOnlyOnceClosedAndEmpty) {
  TaskTracker tracker;
  int done = 0;
  auto t1 = std::make_unique<TaskTracker::Token>(tracker.track());
  auto t2 = std::make_unique<TaskTracker::Token>(tracker.track());
  EXPECT_NE(tracker.on_done([&] { ++done; }), 0u);
  t1.reset();
  EXPECT_EQ(tracker.size(), 1u);
  tracker.close();
  EXPECT_EQ(done, 0);
  EXPECT_FALSE(tracker.is_done());
  t2.reset();
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(tracker.is_done());
  EXPECT_EQ(tracker.on_done([&] { ++done; }), 0u);
}

TEST(AsyncWake, ACoroutineWaitsForCancellationFromAnotherThread) {
  boost::asio::io_context io;
  CancelToken token;
  auto waited = boost::asio::co_spawn(io, cancelled(token), boost::asio::use_future);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  io.run_for(std::chrono::seconds(5));
  canceller.join();
  EXPECT_EQ(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

}  // namespace
}  // namespace yw
