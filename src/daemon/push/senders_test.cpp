// The notifier's own loops, the away loop and the update announcer: their owner's stop ends
// them, so nothing of them runs on (or holds the notifier) once the service has stopped.
#include "daemon/push/senders.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/away/periods.hpp"
#include "store/test_support.hpp"

namespace yw::daemon::notify {
namespace {

using namespace std::chrono_literals;

TEST(NoticeLoops, StopEndsTheAwayLoopAndTheAnnouncer) {
  store::testing::TempDir dir;
  auto store = store::Store::open(dir.path() / "yarro-wells.db");
  ASSERT_TRUE(store);
  boost::asio::io_context io;
  Hub hub;
  auto notifier = push::Notifier::create(
      push::NotifierOptions{.store = *store,
                            .hub = hub,
                            .push = nullptr,
                            .computer_id = std::string(64, 'c'),
                            .computer_name = "box",
                            .executor = io.get_executor()});
  auto periods = std::make_shared<away::Periods>(*store, away::PeriodHooks{});

  // Both wait an hour: only the stop can end them within the test.
  TaskGroup loops(io.get_executor(), "loops");
  spawn_away_loop(loops, notifier, nullptr, periods, 1h);
  spawn_update_announcer(loops, notifier, 1h, 1h);
  io.run_for(50ms);
  EXPECT_EQ(loops.running(), 2u);
  EXPECT_EQ(notifier.use_count(), 3);

  bool stopped = false;
  boost::asio::co_spawn(io, [&]() -> Task<void> {
    co_await loops.stop();
    stopped = true;
  }, boost::asio::detached);
  io.run_for(1s);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(loops.running(), 0u);
  EXPECT_EQ(notifier.use_count(), 1) << "a loop still runs after the stop";
}

}  // namespace
}  // namespace yw::daemon::notify
