// The incoming queue's byte bound: a reader that is ahead waits for room instead of growing
// the queue, and a lone text larger than the bound still passes.
#include "daemon/session/queues.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/test_support.hpp"

namespace yw::daemon::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(IncomingQueue, TheReaderWaitsForRoomByBytes) {
  asio::io_context io;
  SessionLimits limits;
  limits.incoming_bytes = 10;
  auto queue = std::make_shared<IncomingQueue>(io.get_executor(), limits);
  std::vector<std::string> pushed;
  auto push = [&](std::string text) -> Task<void> {
    Inbound inbound{text, nullptr};
    if (co_await queue->push(std::move(inbound))) pushed.push_back(text);
  };
  asio::co_spawn(io, push(std::string(8, 'a')), asio::detached);
  asio::co_spawn(io, push("bbbb"), asio::detached);
  io.run_for(200ms);
  EXPECT_EQ(pushed.size(), 1u) << "12 bytes would pass the bound";
  EXPECT_EQ(queue->queued_bytes(), 8u);

  auto taken = testing::run_within(io, 5s, queue->receive());
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->text, std::string(8, 'a'));
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(pushed.size(), 2u);

  // Alone in the queue, a text above the bound is let in; closing ends a waiting push.
  (void)testing::run_within(io, 5s, queue->receive());
  asio::co_spawn(io, push(std::string(20, 'c')), asio::detached);
  asio::co_spawn(io, push("d"), asio::detached);
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(pushed.size(), 3u);
  queue->close();
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(pushed.size(), 3u) << "the waiting push gave up";
}

}  // namespace
}  // namespace yw::daemon::session
