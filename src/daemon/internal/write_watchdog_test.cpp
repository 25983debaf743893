#include "daemon/internal/write_watchdog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <thread>

namespace yw::daemon::internal {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The watchdog on a strand of a running io_context; began() and ended() come from the test's
// thread, as from a writer running elsewhere.
struct Watched {
  explicit Watched(std::chrono::milliseconds limit) {
    watchdog.emplace(strand, limit, [this] {
      fired_at = Clock::now();
      fired = true;
    });
  }
  ~Watched() {
    asio::post(strand, [this] { watchdog.reset(); });
    work.reset();
    runner.join();
  }
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::optional<WriteWatchdog> watchdog;
  std::atomic<bool> fired = false;
  Clock::time_point fired_at;
  const Clock::time_point made = Clock::now();
  std::thread runner{[this] { io.run(); }};
};

// Each write has the whole limit to itself, counted from its own start, whatever the timer's
// phase when it began; a write that runs past it ends the connection soon after, once.
TEST(WriteWatchdog, HoldsEachWriteToTheLimitFromItsOwnStart) {
  constexpr auto kLimit = 200ms;
  {
    SCOPED_TRACE("short writes back to back for three limits");
    Watched w(kLimit);
    for (const auto until = Clock::now() + 3 * kLimit; Clock::now() < until;) {
      w.watchdog->began();
      std::this_thread::sleep_for(30ms);
      w.watchdog->ended();
    }
    std::this_thread::sleep_for(kLimit);
    EXPECT_FALSE(w.fired);
  }
  {
    SCOPED_TRACE("a write that never ends, begun just before the timer looks");
    Watched w(kLimit);
    std::this_thread::sleep_for(kLimit - 30ms);
    const auto began = Clock::now();
    w.watchdog->began();
    std::this_thread::sleep_for(kLimit / 2);
    EXPECT_FALSE(w.fired) << "fired before the write had its limit";
    for (const auto until = began + 4 * kLimit; !w.fired && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(w.fired);
    EXPECT_GE(w.fired_at - began, kLimit);
    EXPECT_LT(w.fired_at - began, kLimit + kLimit / 2) << "a full period late: the timer's phase, not the write's start";
    EXPECT_TRUE(w.watchdog->fired());
  }
}

}  // namespace
}  // namespace yw::daemon::internal
