/*
 * Tests the reply, the mailbox and the agent event channel on a local io_context, each coroutine
 * run within five seconds. Races are built with the awaitable operators, where `||` cancels the
 * branch that loses. The tests turn on one rule: a wait only reports that something is there, so
 * abandoning it loses no item.
 */
#include "daemon/agents/sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/event_channel.hpp"
#include "daemon/test_support.hpp"

namespace yw::daemon::agents {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Even a delay of 0 ms suspends and returns through the io_context, which gives the other branch
// of a race its turn.
Task<void> after(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// A wait that loses its race takes nothing: what arrives is still there for the next take.
TEST(Mailbox, WaitsOnlySignalSoALostRaceLosesNothing) {
  asio::io_context io;
  auto result = daemon::testing::run_within(io, 5s, []() -> Task<std::vector<int>> {
    auto [sender, receiver] = make_mailbox<int>(2);
    std::vector<int> taken;
    // Both branches become ready together; the timer wins, the mailbox wait is abandoned.
    auto sent = [](MailboxSender<int> s) -> Task<void> { (void)co_await s.send(7); }(sender);
    co_await (receiver.wait_ready() || (std::move(sent) && after(0ms)));
    // The 7 is still queued, so this wait is ready at once.
    co_await (receiver.wait_ready() || after(0ms));
    while (auto item = receiver.try_take()) taken.push_back(*item);
    // Room: the third send waits until a take makes room.
    (void)co_await sender.send(1);
    (void)co_await sender.send(2);
    // 1 and 2 fill the room of two, so the send of 3 is cancelled at the deadline and 3 never
    // enters.
    auto third = co_await (sender.send(3) || after(50ms));
    taken.push_back(static_cast<int>(third.index()));  // 1: still waiting at the deadline
    receiver.close();
    // The closed mailbox gives the 4 back, while 1 and 2 stay readable.
    auto refused = co_await sender.send(4);
    taken.push_back(refused.value_or(0));
    while (auto item = receiver.try_take()) taken.push_back(*item);
    co_return taken;
  }());
  ASSERT_TRUE(result);
  // In order: the 7 that outlived the race, index 1 for the timer, the refused 4, then the
  // leftovers 1 and 2.
  EXPECT_EQ(*result, (std::vector<int>{7, 1, 4, 1, 2}));
}

TEST(Mailbox, ReceiverSeesTheEndWhenEverySenderIsGone) {
  auto [sender, receiver] = make_mailbox<int>(4);
  {
    auto copy = sender;
    sender = MailboxSender<int>();
    // The original was assigned over, but the copy keeps the sending side alive until the block
    // ends.
    EXPECT_FALSE(receiver.ready());
  }
  EXPECT_TRUE(receiver.ready());
  EXPECT_TRUE(receiver.senders_gone());
  // Ready can also mean the end: there is nothing to take.
  EXPECT_FALSE(receiver.try_take());
}

TEST(Reply, DroppedSenderAndGoneReceiver) {
  asio::io_context io;
  auto answers = daemon::testing::run_within(io, 5s, []() -> Task<std::pair<std::optional<int>, std::optional<int>>> {
    auto [sent, got] = make_reply<int>();
    sent.send(5);
    auto first = co_await got.wait();
    std::optional<int> second;
    {
      auto [dropped, waiting] = make_reply<int>();
      { auto gone = std::move(dropped); }
      // The sender went before the wait began, so it returns nothing at once instead of hanging.
      second = co_await waiting.wait();
    }
    co_return std::pair{first, second};
  }());
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->first, 5);
  EXPECT_EQ(answers->second, std::nullopt) << "a sender dropped without a value";
  auto [sender, receiver] = make_reply<int>();
  EXPECT_FALSE(sender.receiver_gone());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.receiver_gone());
}

TEST(EventChannel, ReadyTakesNothing) {
  asio::io_context io;
  auto taken = daemon::testing::run_within(io, 5s, []() -> Task<std::size_t> {
    auto channel = agent::make_event_channel(4);
    auto sent = [](agent::EventSender s) -> Task<void> { co_await s.send(agent::event::TurnStarted{}); }(channel.sender);
    co_await (channel.receiver.ready() || (std::move(sent) && after(0ms)));
    co_await channel.receiver.ready();
    std::size_t count = channel.receiver.waiting();
    // Dropping the last sender closes the channel, but the queued event can still be taken.
    channel.sender = agent::EventSender();
    if (channel.receiver.try_next()) ++count;
    co_await channel.receiver.ready();  // every sender is gone
    if (channel.receiver.closed()) ++count;
    co_return count;
  }());
  ASSERT_TRUE(taken);
  // One each for the event still waiting after two ready() calls, the event taken and the channel
  // found closed.
  EXPECT_EQ(*taken, 3u);
}

}  // namespace
}  // namespace yw::daemon::agents
