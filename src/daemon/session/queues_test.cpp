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

// Texts queued together count as those queued one by one: the one that finds no room is
// refused with every one behind it, and what went in before it is written in order.
TEST(OutgoingQueue, TextsQueuedTogetherStopAtTheFirstWithoutRoom) {
  asio::io_context io;
  auto queue = std::make_shared<OutgoingQueue>(io.get_executor(), SessionLimits{.outgoing_frames = 3});
  auto text = [](std::string t) { return std::make_shared<const std::string>(std::move(t)); };
  ASSERT_TRUE(queue->try_send(text("a")));
  std::vector<OutgoingQueue::Frame> texts{{text("b"), {}}, {text("c"), {}}, {text("d"), {}}};
  EXPECT_FALSE(queue->try_send_all(texts)) << "room for 3 frames, 4 queued";
  EXPECT_TRUE(texts.empty());
  std::vector<std::shared_ptr<const std::string>> batch;
  auto wake = testing::run_within(io, 5s, queue->next_batch(batch));
  ASSERT_TRUE(wake);
  std::vector<std::string> got;
  for (const auto& t : batch) got.push_back(*t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  std::vector<OutgoingQueue::Frame> more{{text("e"), {}}};
  EXPECT_TRUE(queue->try_send_all(more)) << "the room came back when the writer took the batch";
}

// A reader waiting for a slot by count is ended by the close too, and what was queued is let go
// at once: a waiting reader held its connection, and what it had queued, for good.
TEST(IncomingQueue, CloseEndsAReaderWaitingForASlotAndDropsWhatIsQueued) {
  asio::io_context io;
  SessionLimits limits;
  limits.incoming_texts = 1;
  auto queue = std::make_shared<IncomingQueue>(io.get_executor(), limits);
  auto held = std::make_shared<int>(0);
  std::vector<bool> results;
  auto push = [&](std::string text, std::shared_ptr<const void> hold) -> Task<void> {
    Inbound inbound{std::move(text), std::move(hold)};
    results.push_back(co_await queue->push(std::move(inbound)));
  };
  asio::co_spawn(io, push("a", held), asio::detached);
  asio::co_spawn(io, push("b", nullptr), asio::detached);
  io.run_for(200ms);
  EXPECT_EQ(results, std::vector<bool>{true});
  queue->close();
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(results, (std::vector<bool>{true, false})) << "the push waiting for a slot never ended";
  EXPECT_EQ(held.use_count(), 1) << "the queued text is still held";
}

// A record's newer state takes the place of its older frame not yet taken, so the client
// hears of the record where it first did and gets its latest state; records have their own
// byte bound.
TEST(OutgoingQueue, ARecordsNewerFrameReplacesItsOlderOneNotYetTaken) {
  asio::io_context io;
  SessionLimits limits;
  limits.outgoing_bytes = 10;
  limits.outgoing_record_bytes = 40;
  auto queue = std::make_shared<OutgoingQueue>(io.get_executor(), limits);
  auto text = [](std::string t) { return std::make_shared<const std::string>(std::move(t)); };
  auto taken = [&] {
    std::vector<std::shared_ptr<const std::string>> batch;
    (void)testing::finish(io, queue->next_batch(batch), 5s);
    io.restart();
    std::vector<std::string> out;
    for (auto& t : batch) out.push_back(*t);
    return out;
  };
  EXPECT_TRUE(queue->try_send(text("a")));
  EXPECT_TRUE(queue->try_replace("agent:1", text(std::string(20, '1'))));
  EXPECT_TRUE(queue->try_replace("agent:2", text("two")));
  EXPECT_TRUE(queue->try_send(text("b")));
  EXPECT_TRUE(queue->try_replace("agent:1", text("one")));
  EXPECT_EQ(taken(), (std::vector<std::string>{"a", "one", "two", "b"}));
  // So do a record's frames queued together.
  std::vector<OutgoingQueue::Frame> together{{text("x"), "agent:3"}, {text("y"), {}}, {text("z"), "agent:3"}};
  EXPECT_TRUE(queue->try_send_all(together));
  EXPECT_EQ(taken(), (std::vector<std::string>{"z", "y"}));

  // Once taken, a frame stays sent; records do not count against the other frames' bytes.
  EXPECT_TRUE(queue->try_replace("agent:1", text(std::string(30, '1'))));
  EXPECT_TRUE(queue->try_send(text(std::string(10, 'c'))));
  EXPECT_FALSE(queue->try_replace("agent:2", text(std::string(20, '2')))) << "50 bytes of records passed 40";
}

}  // namespace
}  // namespace yw::daemon::session
