/*
 * Exercises the task runtime on an io_context that the test thread drives by hand, so a spawned
 * task makes no progress until the loop is run. Tests either run the loop for a fixed time or pass
 * a coroutine to the fixture's run, which pumps the loop until that coroutine ends. The cases
 * cover task ids and counts, shutdown and abort, timers and socket adoption. Two of them send the
 * log to a temporary file and read it back to check what the runtime reported.
 */
#include "peer/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The count rises only after the wait ends normally: a cancelled wait throws first and leaves it
// untouched.
Task<void> sleep_for(std::chrono::milliseconds d, int* done = nullptr) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  if (done) ++*done;
}

Task<void> mark(int* runs) {
  ++*runs;
  co_return;
}

struct RuntimeTest : ::testing::Test {
  // Declared before the runtime, which takes its executor; members are destroyed in reverse, so
  // the loop outlives the runtime.
  asio::io_context io;
  Runtime rt{SecretKey::generate().public_key(), io.get_executor()};

  // Runs the loop until `task` ends, bounded in time.
  void run(Task<void> task) {
    bool finished = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      finished = true;
      // Rethrowing here carries the task's exception out of run_for and into the test.
      if (e) std::rethrow_exception(e);
    });
    io.restart();  // an earlier run may have run out of work
    // The loop runs in slices of 50 ms because another pending task, such as an hour-long sleep,
    // would keep a plain run from returning.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!finished && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
    ASSERT_TRUE(finished) << "timed out";
  }
};

TEST_F(RuntimeTest, TaskIdsCountUpAndTasksRun) {
  int runs = 0;
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(rt.spawn(mark(&runs), "test"), i);
  // Tasks count as running from the spawn on, before the loop has entered them.
  EXPECT_EQ(rt.running(), 4u);
  io.run_for(200ms);
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(rt.running(), 0u);  // ended on their own before any shutdown
  EXPECT_NE(rt.debug().find("task_counter: 4 }"), std::string::npos) << rt.debug();
}

TEST_F(RuntimeTest, ShutdownEndsTasksThatNeverCompleteAndWaitsOnlyForThem) {
  int slept = 0;
  rt.spawn(sleep_for(std::chrono::hours(1), &slept), "test");
  rt.spawn(sleep_for(std::chrono::hours(1), &slept), "test");
  int quick = 0;
  rt.spawn(mark(&quick), "test");
  io.run_for(100ms);
  EXPECT_EQ(quick, 1);
  EXPECT_EQ(rt.running(), 2u);
  auto started = std::chrono::steady_clock::now();
  run(rt.shutdown());
  // The sleepers still had almost an hour to go, so a quick end shows they were cancelled and not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(rt.running(), 0u);
  EXPECT_EQ(slept, 0);
}

TEST_F(RuntimeTest, ShutdownWithoutTasksReturnsAtOnce) { run(rt.shutdown()); }

TEST_F(RuntimeTest, TaskSpawnedAfterCloseIsNeverRunAndLogged) {
  auto file = std::filesystem::temp_directory_path() / ("yw_runtime_" + std::to_string(::getpid()) + ".log");
  ::setenv("YW_LOG", "yw_peer=debug", 1);
  ASSERT_TRUE(log::init_file(file, 1 << 20, 1).has_value());
  int runs = 0;
  rt.spawn(mark(&runs), "test");
  io.run_for(50ms);
  rt.abort();
  // The abort closed the runtime, so no id is handed out and the future is dropped.
  EXPECT_EQ(rt.spawn(mark(&runs), "test"), std::nullopt);
  EXPECT_EQ(rt.spawn(mark(&runs), "test"), std::nullopt);
  io.run_for(100ms);
  EXPECT_EQ(runs, 1);
  // Shutdown must still complete after an abort has already closed the runtime.
  run(rt.shutdown());
  log::init_discard();
  ::unsetenv("YW_LOG");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  std::string all = text.str();
  std::size_t lines = 0;
  for (auto pos = all.find("runtime closed, dropping spawned task"); pos != std::string::npos;
       pos = all.find("runtime closed, dropping spawned task", pos + 1)) {
    ++lines;
  }
  // One line for each of the two refused spawns; the task accepted before the abort adds none.
  EXPECT_EQ(lines, 2u) << all;
  EXPECT_NE(all.find("me=" + rt.id().fmt_short()), std::string::npos) << all;
}

Task<void> throw_after_a_wait() {
  // Suspending first makes the throw happen on a later resumption by the loop, not when the task
  // is first entered.
  co_await sleep_for(10ms);
  throw std::runtime_error("boom");
}

TEST_F(RuntimeTest, ATaskThatThrowsEndsAloneAndIsLoggedWithItsName) {
  auto file = std::filesystem::temp_directory_path() / ("yw_runtime_throw_" + std::to_string(::getpid()) + ".log");
  ::setenv("YW_LOG", "yw_peer=debug", 1);
  ASSERT_TRUE(log::init_file(file, 1 << 20, 1).has_value());
  int runs = 0;
  rt.spawn(throw_after_a_wait(), "thrower");
  // Outlasts the thrower, 100 ms against 10 ms, so its count shows that the exception did not
  // cancel its neighbour.
  rt.spawn(sleep_for(100ms, &runs), "sleeper");
  io.run_for(300ms);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(rt.running(), 0u);
  log::init_discard();
  ::unsetenv("YW_LOG");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  std::string all = text.str();
  auto line = all.find("task failed: boom");
  ASSERT_NE(line, std::string::npos) << all;
  // Cut at the end of the line, so the name and id must stand in the failure's own entry.
  std::string rest = all.substr(line, all.find('\n', line) - line);
  EXPECT_NE(rest.find("task=thrower"), std::string::npos) << rest;
  EXPECT_NE(rest.find("me=" + rt.id().fmt_short()), std::string::npos) << rest;
  EXPECT_EQ(all.find("sleeper"), std::string::npos) << all;
}

TEST_F(RuntimeTest, TaskOfferedBeforeCancelButRunAfterIsDroppedUnpolled) {
  int runs = 0;
  // The increment comes before any suspension, so a count of 0 shows the body was never entered.
  rt.spawn(mark(&runs), "test");
  rt.abort();  // before the loop ever runs the task
  io.run_for(100ms);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(rt.running(), 0u);
}

TEST_F(RuntimeTest, TimersCompleteAtTheirDeadlineAndFollowAReset) {
  auto start = rt.now();
  auto timer = rt.timer_at(start + 150ms);
  std::chrono::steady_clock::time_point fired;
  // The closure is a temporary that lives until run returns, so the coroutine can use its captures
  // throughout.
  run([&]() -> Task<void> {
    co_await timer->wait();
    fired = std::chrono::steady_clock::now();
  }());
  EXPECT_GE(fired, start + 150ms);
  // Moved later while a wait runs: the wait follows the new deadline.
  auto moved = rt.timer_at(rt.now() + 50ms);
  auto from = rt.now();
  // Passed uncalled, so co_spawn keeps the closure alive for the detached coroutine.
  asio::co_spawn(io, [&]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    moved->reset(from + 300ms);
  }, asio::detached);
  run([&]() -> Task<void> {
    co_await moved->wait();
    fired = std::chrono::steady_clock::now();
  }());
  // The reset comes after about 10 ms; a wait that kept its first deadline would end near 50 ms
  // and fail here.
  EXPECT_GE(fired, from + 300ms);
  EXPECT_EQ(moved->deadline(), from + 300ms);
}

TEST_F(RuntimeTest, AdoptsABoundUdpSocketAndClosesWhatItRefuses) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  // The port stays 0, so the system picks a free one at bind; local_addr must then report a
  // nonzero port.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto adopted = rt.adopt_udp_socket(fd);
  ASSERT_TRUE(adopted) << adopted.error().message;
  auto local = (*adopted)->local_addr();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip.to_string(), "127.0.0.1");
  EXPECT_NE(local->port, 0);
  // A datagram to itself comes back with its source.
  run([&]() -> Task<void> {
    std::uint8_t out[] = {1, 2, 3};
    auto sent = co_await (*adopted)->send_to(out, *local);
    EXPECT_EQ(sent.value_or(0), 3u);
    std::uint8_t in[16];
    auto got = co_await (*adopted)->recv_from(in);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(got->first, 3u);
      EXPECT_EQ(got->second, *local);
    }
  }());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[1]);
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  // Two kinds of refusal: a descriptor that is no socket at all, and a socket of the wrong type.
  for (int refused : {pipe_fds[0], tcp}) {
    auto failed = rt.adopt_udp_socket(refused);
    EXPECT_FALSE(failed);
    // F_GETFD fails on a descriptor that is no longer open.
    EXPECT_EQ(::fcntl(refused, F_GETFD), -1) << "closed on failure";
  }
}

}  // namespace
}  // namespace yw::peer
