#include "daemon/host/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "daemon/host/blocking_job.hpp"
#include "daemon/test_support.hpp"

namespace yw::daemon::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each job waits for all the others to have started: on a pool that queued one behind
// another, they would give up waiting.
TEST(BlockingPool, EveryRunningJobHasAThreadOfItsOwn) {
  asio::io_context io;  // outlives the pool, whose threads end by completing into it
  BlockingPool pool(50ms);
  constexpr int kJobs = 12;  // more than a fixed pool of this machine's size would run at once
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  int together = 0, finished = 0;
  for (int i = 0; i < kJobs; ++i) {
    auto job = run_job<bool>(pool.executor(), [&]() -> bool {
      std::unique_lock lock(mutex);
      ++started;
      cv.notify_all();
      return cv.wait_for(lock, 5s, [&] { return started == kJobs; });
    });
    asio::co_spawn(io, std::move(job), [&](std::exception_ptr, Result<bool> all) {
      together += all && *all;
      if (++finished == kJobs) io.stop();
    });
  }
  io.run_for(20s);
  EXPECT_EQ(finished, kJobs);
  EXPECT_EQ(together, kJobs);
}

TEST(BlockingPool, AThrowingJobBecomesTheJoinFailureAndThePoolGoesOn) {
  asio::io_context io;
  BlockingPool pool;
  auto body = [&]() -> Task<std::pair<std::string, std::string>> {
    auto thrown = co_await run_job<int>(pool.executor(), []() -> int { throw std::runtime_error("boom"); });
    auto failed = co_await run_job<Result<int>>(pool.executor(), []() -> Result<int> { return fail("cannot read x"); });
    auto fine = co_await run_job<int>(pool.executor(), [] { return 7; });
    EXPECT_EQ(fine.value_or(0), 7);
    EXPECT_TRUE(failed.has_value());  // the work's own error is no join failure
    auto flat = flatten(std::move(failed));
    co_return std::pair{thrown ? std::string() : thrown.error().message(),
                        flat ? std::string() : flat.error().message()};
  };
  auto got = testing::run_within(io, 10s, body());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->first.starts_with("task ")) << got->first;
  EXPECT_TRUE(got->first.ends_with(" panicked with message \"boom\"")) << got->first;
  EXPECT_EQ(got->second, "cannot read x");
}

TEST(JoinFailure, Texts) {
  EXPECT_EQ(join_failure(7, std::nullopt), "task 7 panicked");
  EXPECT_EQ(join_failure(8, "x"), "task 8 panicked with message \"x\"");
}

}  // namespace
}  // namespace yw::daemon::host
