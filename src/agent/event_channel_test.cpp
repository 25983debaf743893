/*
 * Runs an event channel on an io_context and checks its order, its back pressure and how each side
 * learns that the other is gone. Coroutines send numbered notices and count the sends that
 * returned, so the counter shows where a sender is held. In most tests the body takes events
 * itself between short runs of the loop. Each further run follows a restart(), because a context
 * that ran out of work returns at once until it is restarted.
 */
#include "agent/event_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/provider_test_support.hpp"

namespace yw::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

ProviderEvent notice(int n) { return event::Notice{.code = std::to_string(n), .text = {}, .level = {}}; }

std::string code_of(const ProviderEvent& e) { return std::get<event::Notice>(e).code; }

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A sender that sends `count` notices and records how many went through.
Task<void> send_all(EventSender sender, int count, std::shared_ptr<int> sent) {
  for (int i = 0; i < count; ++i) {
    co_await sender.send(notice(i));
    ++*sent;
  }
}

TEST(EventChannel, FullChannelHoldsSenderUntilOneIsTaken) {
  asio::io_context io;
  auto channel = make_event_channel(3);
  auto sent = std::make_shared<int>(0);
  asio::co_spawn(io, send_all(channel.sender, 5, sent), asio::detached);
  io.run_for(50ms);
  // Notices 0, 1 and 2 fill the three places; the send of notice 3 is waiting.
  EXPECT_EQ(*sent, 3);
  auto first = channel.receiver.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(code_of(*first), "0");
  io.restart();
  io.run_for(50ms);
  // Taking one event frees one place, so notice 3 goes in and notice 4 waits in turn.
  EXPECT_EQ(*sent, 4);
  std::vector<std::string> order;
  while (auto e = channel.receiver.try_next()) order.push_back(code_of(*e));
  // Notice 4 can be queued only while the loop runs, hence a second drain after this run.
  io.restart();
  io.run_for(50ms);
  while (auto e = channel.receiver.try_next()) order.push_back(code_of(*e));
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(EventChannel, OperationScopeLetsWaitingAndNewSendsThroughInOrder) {
  asio::io_context io;
  auto channel = make_event_channel(2);
  auto sent = std::make_shared<int>(0);
  asio::co_spawn(io, send_all(channel.sender, 6, sent), asio::detached);
  io.run_for(50ms);
  ASSERT_EQ(*sent, 2);
  {
    // Opened while the send of notice 2 already waits, so the scope has to wake that send as well
    // as let 3, 4 and 5 pass.
    auto scope = channel.sender.operation();
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(*sent, 6);  // the sender that was already waiting goes on too
  }
  std::vector<std::string> order;
  while (auto e = channel.receiver.try_next()) order.push_back(code_of(*e));
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

TEST(EventChannel, DroppedReceiverReleasesSendersAndDropsEvents) {
  asio::io_context io;
  auto channel = make_event_channel(1);
  auto sent = std::make_shared<int>(0);
  EventSender sender = channel.sender;
  asio::co_spawn(io, send_all(sender, 4, sent), asio::detached);
  io.run_for(50ms);
  EXPECT_EQ(*sent, 1);
  { EventReceiver gone = std::move(channel.receiver); }
  io.restart();
  io.run_for(50ms);
  // The counter tells of sends that returned, not of events delivered: notice 0 was queued, and 1
  // to 3 were dropped.
  EXPECT_EQ(*sent, 4);
  EXPECT_TRUE(sender.receiver_gone());
}

TEST(EventChannel, ReceiverWaitsForEventsAndEndsWhenSendersAreGone) {
  asio::io_context io;
  auto channel = make_event_channel(4);
  auto task = [](EventReceiver& receiver) -> Task<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto e = co_await receiver.next()) got.push_back(code_of(*e));
    co_return got;
  }(channel.receiver);
  auto producer = [](EventSender sender) -> Task<void> {
    co_await pause(20ms);
    co_await sender.send(notice(7));
    co_await pause(20ms);
    co_await sender.send(notice(8));
  };
  // The move leaves the producer with the only live sender. When it finishes, next() yields
  // nothing and the collecting loop ends; a sender left in `channel` would keep it waiting until
  // the time limit.
  asio::co_spawn(io, producer(std::move(channel.sender)), asio::detached);
  auto got = testing::run_within(io, 2000ms, std::move(task));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"7", "8"}));
}

}  // namespace
}  // namespace yw::agent
