// The queues between a transport and the session core: their bounds, an agent's records, and
// the session's hub items handed to the writer.
#include "daemon/session/queues.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/temp_dir.hpp"
#include "daemon/session/test_support.hpp"
#include "daemon/test_support.hpp"
#include "protocol/event.hpp"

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

// A record's newer state makes its older frame not yet taken stale: that one is dropped and
// the newer one is queued behind what came between, so the client reads no state before what
// led to it; records have their own byte bound.
TEST(OutgoingQueue, ARecordsNewerFrameDropsItsOlderOneNotYetTaken) {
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
  EXPECT_EQ(taken(), (std::vector<std::string>{"a", "two", "b", "one"}));
  // So do a record's frames queued together.
  std::vector<OutgoingQueue::Frame> together{{text("x"), "agent:3"}, {text("y"), {}}, {text("z"), "agent:3"}};
  EXPECT_TRUE(queue->try_send_all(together));
  EXPECT_EQ(taken(), (std::vector<std::string>{"y", "z"}));

  // Once taken, a frame stays sent; records do not count against the other frames' bytes, and
  // a dropped one gives its bytes back.
  EXPECT_TRUE(queue->try_replace("agent:1", text(std::string(30, '1'))));
  EXPECT_TRUE(queue->try_send(text(std::string(10, 'c'))));
  EXPECT_FALSE(queue->try_replace("agent:2", text(std::string(20, '2')))) << "50 bytes of records passed 40";
  EXPECT_TRUE(queue->try_replace("agent:1", text(std::string(5, '1'))));
  EXPECT_TRUE(queue->try_replace("agent:2", text(std::string(20, '2'))));
  EXPECT_EQ(taken(), (std::vector<std::string>{std::string(10, 'c'), std::string(5, '1'), std::string(20, '2')}));
}

// The service's session over a hub and a store, feeding a queue whose posted pulls run on a
// context of their own: the test is the writer (`next_batch`) and runs the posted pulls when
// it chooses, so each interleaving of the writer and a posted pull is one fixed run.
class FedSession {
 public:
  explicit FedSession(SessionLimits limits = {})
      : queue_(std::make_shared<OutgoingQueue>(posted_.get_executor(), limits)),
        incoming_(writer_.get_executor(), limits) {
    auto store = store::Store::open(dir_ / "yarro-wells.db");
    EXPECT_TRUE(store) << store.error().full();
    auto road = std::make_shared<Road>();
    road->handlers = std::make_shared<Handlers>();
    sessions_ = testing::sessions_on(std::move(*store), hub_, std::move(road));
    asio::co_spawn(writer_, sessions_->run(Peer::panel(), incoming_, queue_, limits),
                   [this](std::exception_ptr) { over_ = true; });
    settle();
    EXPECT_EQ(next(), 1u) << "the hello";
  }
  ~FedSession() {
    incoming_.close();
    settle();
    queue_->close();
    settle();
    EXPECT_TRUE(over_);
  }

  // Runs what is ready: the posted pulls first, then the session and the writer.
  void settle() {
    for (asio::io_context* io : {&posted_, &writer_}) {
      io->restart();
      io->poll();
    }
  }
  // The writer is back from its last write: it takes its next batch as far as it gets without
  // the posted pulls. The batch's size once it has one, or none while it waits.
  std::optional<std::size_t> next() {
    if (!writing_) {
      writing_ = true;
      batch_.clear();
      asio::co_spawn(writer_, [this]() -> Task<void> {
        (void)co_await queue_->next_batch(batch_);
        writing_ = false;
      }, asio::detached);
    }
    writer_.restart();
    writer_.poll();
    return written();
  }
  std::optional<std::size_t> written() const {
    if (writing_) return std::nullopt;
    return batch_.size();
  }
  // The texts of the last batch, each by the one of `marks` it holds ("?" for none).
  std::vector<std::string> marked(const std::vector<std::string>& marks) const {
    std::vector<std::string> out;
    for (const auto& text : batch_) {
      auto found = std::find_if(marks.begin(), marks.end(), [&](const std::string& m) { return text->find(m) != std::string::npos; });
      out.push_back(found == marks.end() ? "?" : *found);
    }
    return out;
  }

  // An item every client gets, and one this client does not (an agent's timeline it did not
  // subscribe to).
  void publish_wanted(std::string job_id) { hub_.publish(protocol::Event(protocol::Event::JobRemoved{.job_id = std::move(job_id)})); }
  void publish_filtered() { hub_.publish("elsewhere", protocol::Event(protocol::Event::Timeline{.agent_id = "elsewhere"})); }
  void publish(protocol::Event event) { hub_.publish(std::move(event)); }
  bool over() const { return over_; }

 private:
  yw::testing::TempDir dir_;
  Hub hub_;
  asio::io_context posted_;
  asio::io_context writer_;
  std::shared_ptr<OutgoingQueue> queue_;
  IncomingQueue incoming_;
  std::shared_ptr<const Sessions> sessions_;
  std::vector<std::shared_ptr<const std::string>> batch_;
  bool writing_ = false;
  bool over_ = false;
};

protocol::Event agent_record(std::string id, protocol::AgentStatus status, std::size_t queued) {
  protocol::AgentSummary agent{.id = std::move(id), .status = status};
  if (queued > 0) agent.queued.push_back({.id = "m1", .text = std::string(queued, 'q')});
  return protocol::Event(protocol::Event::AgentUpsert{std::move(agent)});
}

// An agent's records published while the writer is away, around another frame: a newer one,
// long or short, drops the one still waiting and comes after what came between, so the client
// reads no state before the items that led to it (the agent's queue emptied as its turn began
// leaves no 30 MB record behind for every client to take).
TEST(SessionFeed, AnAgentsNewerRecordDropsItsWaitingOneAndComesAfterWhatCameBetween) {
  constexpr std::size_t kLong = protocol::kLongQueueBytes;
  struct Case {
    const char* name;
    std::size_t first, second;  // the bytes each record's queue holds
  } const cases[] = {{"long, then short", kLong, 0}, {"short, then short", 10, 0}, {"long, then long", kLong, kLong}, {"short, then long", 10, kLong}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FedSession session;  // the writer is away with the hello
    session.publish(agent_record("a", protocol::AgentStatus::kRunning, c.first));
    session.publish_wanted("between");
    session.publish(agent_record("a", protocol::AgentStatus::kIdle, c.second));
    session.publish_wanted("end");
    session.settle();  // queued by the posted pull, while the writer is away
    ASSERT_TRUE(session.next());
    EXPECT_EQ(session.marked({R"("status":"running")", "between", R"("status":"idle")", "end"}),
              (std::vector<std::string>{"between", R"("status":"idle")", "end"}));
  }
}

// Eight agents, each a long record and then a short one (its queue taken as its turn began),
// while the writer is away: the short ones drop the long ones, so the connection stays, within
// a room for four long records.
TEST(SessionFeed, ShortRecordsDropTheLongOnesSoManyLargeSendsKeepTheConnection) {
  constexpr std::size_t kLong = protocol::kLongQueueBytes;
  FedSession session(SessionLimits{.outgoing_record_bytes = 4 * (kLong + 1024)});
  for (int i = 0; i < 8; ++i) {
    session.publish(agent_record("a" + std::to_string(i), protocol::AgentStatus::kRunning, kLong));
    session.publish(agent_record("a" + std::to_string(i), protocol::AgentStatus::kRunning, 0));
  }
  session.settle();
  EXPECT_FALSE(session.over()) << "the session ended: the long records filled their room";
  ASSERT_EQ(session.next(), 8u);
  EXPECT_EQ(session.marked({std::string(64, 'q')}), std::vector<std::string>(8, "?")) << "a long record was sent";
}

// A pull posted while the writer was away may run once the writer is back, after the writer's
// own look at the feed, and take only items this client does not get: the client's next item
// still wakes the writer at once, not 63 items later or at the next ping. First one item while
// the writer is away: one the client does not get (the writer, back, takes nothing), or one it
// gets (the writer, back, writes it and comes back again).
TEST(SessionFeed, APostedPullOnceTheWriterIsBackLeavesTheClientsNextItemWakingIt) {
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "the writer writes again" : "the writer takes nothing");
    FedSession session;  // the writer is away with the hello
    if (wanted) {
      session.publish_wanted("first");  // posts a pull: the writer is away
      ASSERT_EQ(session.next(), 1u);    // back before the posted pull runs
    } else {
      session.publish_filtered();
    }
    EXPECT_EQ(session.next(), std::nullopt);
    session.publish_filtered();  // wakes the writer; the posted pull runs first and takes it
    session.settle();
    EXPECT_EQ(session.written(), std::nullopt) << "nothing for this client";
    session.publish_wanted("client");
    session.settle();
    EXPECT_EQ(session.written(), 1u) << "the client's item waits";
    EXPECT_EQ(session.marked({"client"}), std::vector<std::string>{"client"});
  }
}

}  // namespace
}  // namespace yw::daemon::session
