#include "core/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "core/log.hpp"
#include "core/temp_dir.hpp"

namespace yw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sleeps far past any test; `ended` is set however it ends, `finished` only when it slept out.
Task<void> sleeper(bool& ended, bool& finished) {
  struct Mark {
    bool& b;
    ~Mark() { b = true; }
  } mark{ended};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  finished = true;
}

TEST(TaskGroup, StopCancelsEveryTaskAndWaitsForItsEnd) {
  asio::io_context io;
  TaskGroup group(io.get_executor(), "test");
  bool ended[2] = {}, finished[2] = {};
  ASSERT_TRUE(group.spawn(sleeper(ended[0], finished[0])));
  ASSERT_TRUE(group.spawn(sleeper(ended[1], finished[1])));
  io.run_for(20ms);
  EXPECT_EQ(group.running(), 2u);
  bool stopped = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await group.stop();
    // Both had ended, their frames gone, before the stop returned.
    stopped = ended[0] && ended[1];
  }, asio::use_future);
  io.run_for(5s);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(finished[0] || finished[1]);
  EXPECT_EQ(group.running(), 0u);
  // None starts after the stop.
  bool late_ended = false, late_finished = false;
  EXPECT_FALSE(group.spawn(sleeper(late_ended, late_finished)));
}

TEST(TaskGroup, AFailingTaskEndsAloneAndIsReported) {
  asio::io_context io;
  TaskGroup group(io.get_executor(), "test");
  std::string failure;
  bool ended = false, finished = false;
  group.spawn(sleeper(ended, finished));
  group.spawn([]() -> Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("broken");
  }(), [&failure](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      failure = x.what();
    }
  });
  io.run_for(50ms);
  EXPECT_EQ(failure, "broken");
  EXPECT_FALSE(ended);
  EXPECT_EQ(group.running(), 1u);
  group.abort();
  io.run_for(5s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(failure, "broken");  // the cancelled one is no failure
}

// A failure no handler hears is logged under the group's name, so a task of any owner that
// throws is never lost.
TEST(TaskGroup, AFailureWithoutAHandlerIsLoggedWithTheGroupsName) {
  yw::testing::TempDir logs;
  ASSERT_TRUE(log::init_file(logs.path() / "tasks.log", 1 << 20, 1));
  asio::io_context io;
  TaskGroup group(io.get_executor(), "watchers");
  group.spawn([]() -> Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("broken");
  }());
  io.run();  // to the failed task's end: nothing else is at work
  EXPECT_EQ(group.running(), 0u);
  group.abort();
  log::init_discard();
  std::ifstream text(logs.path() / "tasks.log");
  const std::string all((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("task failed: broken group=watchers"), std::string::npos) << all;
}

// An aborted group may go before its tasks end (an owner's destructor aborts and goes): a
// task that fails then is still logged under the group's name.
TEST(TaskGroup, ATaskThatFailsAfterItsAbortedGroupWentIsLoggedWithItsName) {
  yw::testing::TempDir logs;
  ASSERT_TRUE(log::init_file(logs.path() / "tasks.log", 1 << 20, 1));
  asio::io_context io;
  {
    TaskGroup group(io.get_executor(), std::string("a group whose name is too long to sit inline"));
    group.spawn([]() -> Task<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      throw std::runtime_error("broken");
    }());
    // The task has started and waits on its post, which completes before the stop's wake.
    io.poll_one();
    io.poll_one();
    group.abort();
  }
  io.run();
  log::init_discard();
  std::ifstream text(logs.path() / "tasks.log");
  const std::string all((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("task failed: broken group=\"a group whose name is too long to sit inline\""), std::string::npos)
      << all;
}

// An owner that lets its group go unstopped leaves tasks no one ends: a debug build stops
// there. Stopped or aborted, the group goes quietly.
TEST(TaskGroupDeathTest, AGroupGoneUnstoppedEndsADebugBuild) {
  asio::io_context io;
  EXPECT_DEBUG_DEATH({ TaskGroup group(io.get_executor(), "test"); }, "without its owner stopping it");
  TaskGroup aborted(io.get_executor(), "test");
  aborted.abort();
  TaskGroup stopped(io.get_executor(), "test");
  asio::co_spawn(io, stopped.stop(), asio::detached);
  io.run_for(1s);
  EXPECT_TRUE(stopped.is_closed());
}

}  // namespace
}  // namespace yw
