#include "share/link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "p2p/test_support.hpp"

namespace yw::share {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::testing::bytes;
using p2p::testing::framed;
using p2p::testing::MemorySource;
using Clock = std::chrono::steady_clock;

p2p::Bytes pings(std::size_t count) {
  p2p::Bytes all;
  for (std::size_t i = 0; i < count; ++i) {
    auto one = framed(bytes(R"({"t":"ping","n":)" + std::to_string(i) + "}"));
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

p2p::Bytes concat(p2p::Bytes a, const p2p::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ReaderRun {
  std::size_t frames = 0;
  std::optional<LinkEventKind> end;  // the last event's kind
  std::uint64_t generation = 0;
  int closes = 0;
};

// Runs the reader over `data` to its end and gathers what it reported; `times` feeds the
// reader's clock one reading per call, the last repeated.
ReaderRun read_link(p2p::Bytes data, bool open = false, std::deque<Clock::time_point> times = {}) {
  asio::io_context io;
  MemorySource source(std::move(data), 7);
  auto incoming = std::make_shared<IncomingChannel>(io.get_executor(), kIncomingRoom);
  ReaderRun out;
  ReaderParts parts{.source = &source,
                    .close = [&](LinkEventKind) { ++out.closes; },
                    .open = std::make_shared<std::atomic<bool>>(open),
                    .generation = 9,
                    .incoming = incoming};
  if (!times.empty())
    parts.clock = [times]() mutable {
      auto t = times.front();
      if (times.size() > 1) times.pop_front();
      return t;
    };
  asio::co_spawn(io, run_reader(std::move(parts)), asio::detached);
  // Named, so the coroutine's captures live as long as the loop runs.
  auto drain = [&]() -> Task<void> {
    for (;;) {
      auto event = co_await incoming->async_receive(asio::use_awaitable);
      out.generation = event.generation;
      if (event.kind == LinkEventKind::kFrame) {
        ++out.frames;
        continue;
      }
      out.end = event.kind;
      co_return;
    }
  };
  asio::co_spawn(io, drain(), asio::detached);
  io.run_for(30s);
  return out;
}

TEST(ShareLinkReader, EndsEachLinkWithTheKindItsFaultDeserves) {
  const auto big = bytes(R"({"t":"ping","n":1,"pad":")" + std::string(16'385 - 27, 'x') + R"("})");
  ASSERT_EQ(big.size(), 16'385u);
  struct Case {
    std::string name;
    p2p::Bytes data;
    bool open;
    std::size_t frames;
    LinkEventKind end;
  } cases[] = {
      {"a clean end after whole frames", pings(2), false, 2, LinkEventKind::kClosed},
      {"a frame that announces 0 bytes", concat(pings(1), framed({}, 0)), false, 1, LinkEventKind::kRefused},
      {"a 16385-byte frame before the session opens", framed(big), false, 0, LinkEventKind::kRefused},
      {"a 16385-byte frame once it is open", framed(big), true, 1, LinkEventKind::kClosed},
      {"the stream ends inside the length", concat(pings(1), {0, 0}), false, 1, LinkEventKind::kClosed},
      {"the stream ends inside a payload", concat(pings(1), framed(bytes(R"({"t":"ping","n":1})"), 40)), false, 1,
       LinkEventKind::kClosed},
      {"an unknown tag word", framed(bytes(R"({"t":"hello"})")), false, 0, LinkEventKind::kRefused},
      {"600 frames in one window", pings(600), false, 600, LinkEventKind::kClosed},
      {"the 601st frame of a window", pings(601), false, 600, LinkEventKind::kRefused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = read_link(c.data, c.open);
    EXPECT_EQ(run.frames, c.frames);
    ASSERT_TRUE(run.end);
    EXPECT_EQ(*run.end, c.end);
    EXPECT_EQ(run.generation, 9u);
    EXPECT_EQ(run.closes, 1);  // the connection closes before every report
  }
}

TEST(ShareLinkReader, TheWindowIsFixedAndTenSecondsStillCountInIt) {
  const auto t0 = Clock::time_point(1h);
  auto at = [&](Clock::duration last) {
    std::deque<Clock::time_point> times(601, t0);  // the window start and 600 frames
    times.push_back(t0 + last);
    return times;
  };
  const auto inside = read_link(pings(601), false, at(10s));
  EXPECT_EQ(inside.frames, 600u);
  EXPECT_EQ(inside.end, LinkEventKind::kRefused);
  const auto after = read_link(pings(601), false, at(10s + 1ns));
  EXPECT_EQ(after.frames, 601u);
  EXPECT_EQ(after.end, LinkEventKind::kClosed);
}

// Never answers until the wait is cancelled.
class SilentSource final : public p2p::ByteSource {
 public:
  Task<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    boost::system::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return fail("cancelled");
  }
};

TEST(ShareLinkFirstFrame, GivesUpOnASilentStreamAndNamesAClosedOne) {
  SilentSource silent;
  auto waited = p2p::testing::run(first_frame(silent, 50ms));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "no first frame in time");
  MemorySource closed(p2p::Bytes{});
  auto ended = p2p::testing::run(first_frame(closed));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "closed before the first frame");
  MemorySource big(framed(bytes(std::string(16'385, 'x'))));
  auto refused = p2p::testing::run(first_frame(big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "frame of 16385 bytes (limit 16384)");
}

TEST(ShareLinkWriter, WritesWhatWasQueuedThenFinishesTheStream) {
  asio::io_context io;
  auto outgoing = std::make_shared<OutgoingChannel>(io.get_executor(), kOutgoingRoom);
  p2p::testing::MemorySink sink;
  bool finished = false;
  ASSERT_TRUE(outgoing->try_send(boost::system::error_code{}, protocol::Wire(protocol::wire::Ping{.n = 1})));
  ASSERT_TRUE(outgoing->try_send(boost::system::error_code{}, protocol::Wire(protocol::wire::Bye{})));
  auto finish = [&]() -> Task<void> {
    finished = true;
    co_return;
  };
  asio::co_spawn(io, run_writer(outgoing, sink, finish), asio::detached);
  io.run_for(100ms);
  EXPECT_EQ(sink.written, concat(framed(bytes(R"({"t":"ping","n":1})")), framed(bytes(R"({"t":"bye","reason":"ended"})"))));
  EXPECT_FALSE(finished);  // still open: the manager may queue more
  outgoing->close();
  io.restart();
  io.run_for(100ms);
  EXPECT_TRUE(finished);
  // A closed queue refuses at once instead of waiting.
  EXPECT_FALSE(outgoing->try_send(boost::system::error_code{}, protocol::Wire(protocol::wire::Ping{.n = 2})));
}

// A writer's ready step that holds the `hold_at`th message until `gate` is cancelled and says
// stop at the `stop_at`th.
struct Holding {
  explicit Holding(asio::any_io_executor executor) : gate(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer gate;
  int hold_at = 0, stop_at = 0;
  int asked = 0, wrote = 0;
};

Task<bool> hold(std::shared_ptr<Holding> h) {
  const int n = ++h->asked;
  if (n == h->hold_at) {
    boost::system::error_code ec;
    co_await h->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return n != h->stop_at;
}

TEST(ShareLinkWriter, WritesEachMessageOnlyOnceItsStepLetsItAndStopsWhereTheStepSays) {
  asio::io_context io;
  // Runs what is ready until the writer waits.
  const auto quiet = [&] {
    io.restart();
    while (io.poll() > 0) {
    }
  };
  auto outgoing = std::make_shared<OutgoingChannel>(io.get_executor(), kOutgoingRoom);
  for (std::uint64_t n = 1; n <= 4; ++n)
    ASSERT_TRUE(outgoing->try_send(boost::system::error_code{}, protocol::Wire(protocol::wire::Ping{.n = n})));
  p2p::testing::MemorySink sink;
  bool finished = false;
  auto finish = [&]() -> Task<void> {
    finished = true;
    co_return;
  };
  auto h = std::make_shared<Holding>(io.get_executor());
  h->hold_at = 2;
  h->stop_at = 3;
  asio::co_spawn(io, run_writer(outgoing, sink, finish, {.ready = [h] { return hold(h); }, .wrote = [h] { ++h->wrote; }}),
                 asio::detached);
  quiet();
  const auto ping = [](int n) { return framed(bytes(R"({"t":"ping","n":)" + std::to_string(n) + "}")); };
  EXPECT_EQ(sink.written, ping(1)) << "the second is held";
  EXPECT_EQ(h->asked, 2);
  EXPECT_EQ(h->wrote, 1);
  EXPECT_FALSE(finished);
  h->gate.cancel();
  quiet();
  // The second goes once released; the third is not written, nor anything after it.
  EXPECT_EQ(sink.written, concat(ping(1), ping(2)));
  EXPECT_EQ(h->asked, 3);
  EXPECT_EQ(h->wrote, 2);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(outgoing->try_send(boost::system::error_code{}, protocol::Wire(protocol::wire::Ping{.n = 5})))
      << "the queue closes with the writer";
}

// A sender that sends whenever the pace lets it, for a minute, is never refused by the
// other side's reader, whose window takes 600 frames in ten seconds: neither when the frames
// arrive as sent nor when a stalled path hands over what was sent during the stall at once,
// however long the stall. A frame is acknowledged as it arrives.
TEST(FramePace, ASenderAtFullPaceStaysWithinTheReadersWindow) {
  using Clock = FramePace::Clock;
  struct Case {
    const char* name;
    std::chrono::milliseconds stall_from, stall_for;
    std::size_t at_least;  // frames through in the minute
  };
  const Case cases[] = {{"no stall", 0ms, 0ms, 1900},
                        {"the burst held back", 0ms, 3s, 1800},
                        {"a stall later on", 17'500ms, 3s, 1800},
                        {"a stall of eight seconds", 5s, 8s, 1600},
                        {"a stall of twenty-five seconds", 5s, 25s, 1000}};
  constexpr std::uint64_t kFrameBytes = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    FramePace pace(start);
    std::vector<Clock::duration> arrivals;
    std::uint64_t written = 0, arrived = 0;  // arrivals keep the order of sending
    for (auto at = 0ms; at < 60s; at += 1ms) {
      while (arrived < arrivals.size() && arrivals[arrived] <= at) ++arrived;
      while (pace.ready(start + at, arrived * kFrameBytes)) {
        pace.spend(start + at);
        written += kFrameBytes;
        pace.written(written);
        const bool stalled = at >= c.stall_from && at < c.stall_from + c.stall_for;
        arrivals.push_back(stalled ? c.stall_from + c.stall_for : Clock::duration(at));
      }
    }
    EXPECT_GT(arrivals.size(), c.at_least);
    // The reader's rule: a fixed window from its start, begun anew by the first frame that
    // arrives more than ten seconds after the window's start.
    Clock::duration window_start{};
    std::uint32_t count = 0, most = 0;
    for (auto when : arrivals) {
      if (when - window_start > kRateWindow) {
        window_start = when;
        count = 1;
      } else {
        ++count;
      }
      most = std::max(most, count);
    }
    EXPECT_LE(most, kWindowFrames);
  }
}

// With 64 frames out that the other side has not acknowledged the pace holds, whatever its
// tokens say: a frame is out from its queueing until the stream is acknowledged past its end.
TEST(FramePace, UnacknowledgedFramesHoldThePaceBack) {
  const FramePace::Clock::time_point start{};
  FramePace pace(start);
  std::uint64_t end = 0;
  for (std::uint64_t n = 0; n < kPaceInFlight; ++n) {
    ASSERT_TRUE(pace.ready(start, 0));
    pace.spend(start);
    pace.written(end += 10);
  }
  EXPECT_FALSE(pace.ready(start, 0)) << "64 out, none acknowledged";
  EXPECT_FALSE(pace.ready(start, 9)) << "the first frame is not acknowledged whole";
  EXPECT_TRUE(pace.ready(start, 10));
  // A frame queued but not written yet is out as well.
  pace.spend(start);
  EXPECT_FALSE(pace.ready(start, 10));
  pace.written(end += 10);
  EXPECT_TRUE(pace.ready(start, end));
}

// A pace short of tokens only is free when its next token comes, to the nanosecond; one held
// by unacknowledged frames names no time, since only an acknowledgement frees it, though its
// next token still has one.
TEST(FramePace, NamesWhenItIsFreeAgainWhenOnlyTimeHoldsIt) {
  using Clock = FramePace::Clock;
  const Clock::time_point start{};
  FramePace pace(start);
  EXPECT_EQ(pace.free_at(start, 0), start);
  std::uint64_t end = 0;
  for (int n = 0; n < kPaceBurst; ++n) {
    pace.spend(start);
    pace.written(++end);
  }
  const auto free = pace.free_at(start, end);
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, start + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(1 / kPacePerSecond)));
  EXPECT_FALSE(pace.ready(*free - 1ns, end));
  EXPECT_TRUE(pace.ready(*free, end));
  // The next token counts from the last, not from when it is asked for.
  pace.spend(*free);
  pace.written(++end);
  const auto next = pace.free_at(*free + 10ms, end);
  ASSERT_TRUE(next);
  EXPECT_NEAR(static_cast<double>((*next - *free).count()), static_cast<double>((*free - start).count()), 2);
  // 64 out, none acknowledged, with tokens to spare.
  FramePace held(start);
  for (std::uint64_t n = 1; n <= kPaceInFlight; ++n) {
    held.spend(start);
    held.written(n);
  }
  EXPECT_EQ(held.free_at(start + 1s, 0), std::nullopt);
  EXPECT_EQ(held.token_at(start + 1s), start + 1s);
  EXPECT_EQ(held.free_at(start + 1s, 1), start + 1s);
  // Frames that never wait take it below zero: the next token comes once they are paid for.
  FramePace owed(start);
  for (int n = 0; n < kPaceBurst + 10; ++n) owed.spend(start);
  EXPECT_EQ(owed.token_at(start), start + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(11 / kPacePerSecond)));
}

}  // namespace
}  // namespace yw::share
