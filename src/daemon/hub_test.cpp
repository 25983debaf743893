/*
 * Exercises the broadcast wait on its own with plain integers, then the hub that is built on it.
 * Each wait runs on a local io_context under a five second limit, and its result is checked before
 * it is read. The hub tests publish first and receive afterwards on one thread, relying on the
 * channel to hold items for subscriptions that already exist. Only the first test needs a second
 * thread, to wake a receiver that is already waiting.
 */
#include "daemon/hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "daemon/internal/broadcast_receive.hpp"
#include "daemon/test_support.hpp"
#include "protocol/event.hpp"

namespace yw::daemon {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::run_within;

TEST(BroadcastReceive, WaitsForItemsSentFromAnotherThreadThenTheEnd) {
  asio::io_context io;
  // Held in an optional so that the sender can destroy the channel with reset(), which is what
  // ends the stream. The receiver has to outlive it and still deliver 1 and 2 before the end.
  std::optional<Broadcast<int>> channel(std::in_place, 4);
  auto receiver = channel->subscribe();
  std::thread sender([&] {
    // The pause lets the receive below start waiting first, so the items arrive as wake-ups and
    // are not simply found in the channel.
    std::this_thread::sleep_for(50ms);
    channel->send(1);
    channel->send(2);
    channel.reset();
  });
  auto got = run_within(io, 5s, [&]() -> Task<std::vector<Received<int>>> {
    std::vector<Received<int>> all;
    // The empty check comes first because back() needs an element.
    while (all.empty() || !std::holds_alternative<ChannelClosed>(all.back()))
      all.push_back(co_await internal::receive<int>(receiver));
    co_return all;
  }());
  // Joined before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable terminates the program.
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Received<int>>{1, 2, ChannelClosed{}}));
}

TEST(BroadcastReceive, CancelledWaitLosesNothing) {
  asio::io_context io;
  Broadcast<int> channel(4);
  auto receiver = channel.subscribe();
  auto timer_won = run_within(io, 5s, [&]() -> Task<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 20ms);
    // The first of the two to finish cancels the other. The timer's wait yields nothing, so its
    // side of the variant is std::monostate.
    auto raced = co_await (internal::receive<int>(receiver) || limit.async_wait(asio::use_awaitable));
    co_return std::holds_alternative<std::monostate>(raced);
  }());
  ASSERT_EQ(timer_won, true);
  EXPECT_FALSE(receiver.cancel_notify()) << "the cancelled wait left its wake-up behind";

  channel.send(7);
  auto second = run_within(io, 5s, internal::receive<int>(receiver));
  EXPECT_EQ(second, Received<int>(7));
}

TEST(Hub, SubscribersShareOrderAgentIdsAndTheRoomOf8192) {
  asio::io_context io;
  Hub hub;
  const protocol::Event event(protocol::Event::AgentRemoved{.agent_id = "a"});
  // Published before anyone subscribes, so neither subscription may see "before".
  hub.publish("before", event);
  auto keeping_up = hub.subscribe();
  auto stalled = hub.subscribe();
  auto next_id = [&](Hub::Subscription& s) -> std::optional<std::string> {
    auto got = run_within(io, 5s, s.receive());
    // A failed wait gets a text of its own, since nullopt already stands for an item without an
    // agent.
    if (!got || !std::holds_alternative<HubItem>(*got)) return "(no item)";
    const HubItem& item = std::get<HubItem>(*got);
    if (!item.agent_id) return std::nullopt;
    return *item.agent_id;
  };

  hub.publish("a1", event);
  hub.publish(event);
  EXPECT_EQ(next_id(keeping_up), "a1");
  EXPECT_EQ(next_id(keeping_up), std::nullopt);

  // Adds 8191 items to the two above, 8193 since subscribing. That is one more than the hub holds,
  // so only the oldest, "a1", drops out.
  for (std::size_t i = 0; i < kHubCapacity - 1; ++i) hub.publish(std::to_string(i), event);
  // The stalled one now misses "a1" alone; the one that kept up misses nothing.
  EXPECT_EQ(next_id(keeping_up), "0");
  auto lag = run_within(io, 5s, stalled.receive());
  ASSERT_TRUE(lag);
  EXPECT_EQ(std::get_if<Lagged>(&*lag) ? std::get<Lagged>(*lag).missed : 0, 1u);
  EXPECT_EQ(next_id(stalled), std::nullopt);
  EXPECT_EQ(next_id(stalled), "0");
}

TEST(Hub, TimelineTrafficCarriesItsAgentAndOtherEventsNone) {
  asio::io_context io;
  Hub hub;
  auto subscription = hub.subscribe();
  hub.publish("a1", protocol::Event(protocol::Event::TextDelta{.agent_id = "a1", .item_id = "msg-1", .delta = "hi"}));
  // The event itself names "a2", yet the item carries no agent: that depends on the publish
  // overload, not on the event's content.
  hub.publish(protocol::Event(protocol::Event::AgentRemoved{.agent_id = "a2"}));
  std::vector<std::pair<std::optional<std::string>, std::string>> seen;
  for (int i = 0; i < 2; ++i) {
    auto got = run_within(io, 5s, subscription.receive());
    ASSERT_TRUE(got && std::holds_alternative<HubItem>(*got));
    const HubItem& item = std::get<HubItem>(*got);
    ASSERT_NE(item.event, nullptr);
    seen.emplace_back(item.agent_id ? std::optional<std::string>(*item.agent_id) : std::nullopt,
                      std::string(item.event->type()));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::optional<std::string>, std::string>>{
                      {"a1", "text_delta"}, {std::nullopt, "agent_removed"}}));
}

// Every subscription's copy of an item points at the one block published: the same agent id
// and frame text, alive for as long as any holder of its event is.
TEST(Hub, AnItemsAgentAndFrameAreOneBlockKeptByItsEvent) {
  asio::io_context io;
  Hub hub;
  auto first = hub.subscribe();
  auto second = hub.subscribe();
  hub.publish("a1", protocol::Event(protocol::Event::TextDelta{.agent_id = "a1", .item_id = "m", .delta = "hi"}));
  std::shared_ptr<const protocol::Event> kept;
  const std::string* agent_id = nullptr;
  EventFrameText* frame = nullptr;
  {
    auto a = run_within(io, 5s, first.receive());
    auto b = run_within(io, 5s, second.receive());
    ASSERT_TRUE(a && b && std::holds_alternative<HubItem>(*a) && std::holds_alternative<HubItem>(*b));
    const HubItem& x = std::get<HubItem>(*a);
    const HubItem& y = std::get<HubItem>(*b);
    EXPECT_EQ(x.event, y.event);
    EXPECT_EQ(x.agent_id, y.agent_id);
    EXPECT_EQ(x.frame, y.frame);
    // Only the event pointer owns the block. The other two are plain pointers that stay valid just
    // as long as `kept` does.
    kept = x.event;
    agent_id = x.agent_id;
    frame = x.frame;
  }
  ASSERT_NE(agent_id, nullptr);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(*agent_id, "a1") << "the items are gone; their event still holds the block";
  // Ownership of the string passes to the block, whose frame destructor deletes it.
  frame->text.store(new std::string("written"));
  EXPECT_EQ(*frame->text.load(), "written");
  EXPECT_EQ(kept->type(), "text_delta");
}

}  // namespace
}  // namespace yw::daemon
