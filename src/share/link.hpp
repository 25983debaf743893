// link.hpp: the sharing link's tasks over the one stream of a sharing connection: the wait
// for a handshake frame, the writer that empties the outgoing queue, and the reader that
// hands frames to the session one by one, with its rate window, and tells how the link ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "p2p/frames.hpp"
#include "protocol/share_wire.hpp"
#include "share/frame.hpp"

namespace yw::share {

inline constexpr std::size_t kOutgoingRoom = 512;
inline constexpr std::size_t kIncomingRoom = 128;
inline constexpr std::uint32_t kWindowFrames = 600;
inline constexpr std::chrono::seconds kRateWindow{10};
inline constexpr std::chrono::seconds kFirstFrameWait{10};

enum class LinkEventKind { kFrame, kClosed, kRefused };

struct LinkEvent {
  LinkEventKind kind = LinkEventKind::kClosed;
  std::uint64_t generation = 0;
  std::shared_ptr<protocol::Wire> message;  // kFrame only
};

using OutgoingChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, protocol::Wire)>;
using IncomingChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, LinkEvent)>;

// `task`'s result, or none when `limit` passed first (the task is then cancelled). The result
// travels through a slot of its own rather than the race's variant: g++ 12 destroys a
// non-trivial alternative of that variant twice.
template <class T>
Task<std::optional<T>> within(Task<T> task, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto slot = std::make_shared<std::optional<T>>();
  auto fill = [](Task<T> t, std::shared_ptr<std::optional<T>> s) -> Task<void> { s->emplace(co_await std::move(t)); };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto raced = co_await (fill(std::move(task), slot) || timer.async_wait(boost::asio::use_awaitable));
  // A cancelled task may still finish with a value; the time limit decides.
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(*slot);
}

// The next handshake frame, read with the handshake limit: "no first frame in time" after
// `wait`, "closed before the first frame" when the stream ended cleanly.
Task<Result<protocol::Wire>> first_frame(p2p::ByteSource& source, std::chrono::milliseconds wait = kFirstFrameWait);

// What the writer awaits around each message.
struct WriterSteps {
  // Awaited after each message is taken from the queue, before it is written: false ends the
  // writer without writing it. None writes at once.
  std::function<Task<bool>()> ready{};
  // Hears of each message written.
  std::function<void()> wrote{};
};

// Sends every queued message until the queue closes, a send fails or `ready` says stop, then
// finishes the stream through `finish` and closes the queue.
Task<void> run_writer(std::shared_ptr<OutgoingChannel> outgoing, p2p::ByteSink& sink, std::function<Task<void>()> finish,
                      WriterSteps steps = {});

// How fast one side sends on a link so that the other's reader never refuses it: a burst of
// 200 frames, then 30 a second, every frame sent counted, and never more than 64 frames out
// that the other side has not acknowledged. A stalled path hands over what it held at once,
// so the reader counts the frames out when the stall began together with those sent after it:
// in any ten seconds at most 64 + 200 + 300 of the 600 it takes.
inline constexpr double kPaceBurst = 200;
inline constexpr double kPacePerSecond = 30;
inline constexpr std::uint64_t kPaceInFlight = 64;

class FramePace final {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FramePace(Clock::time_point now) : tokens_(kPaceBurst), at_(now) {}
  // Whether one more frame may go now, the other side having acknowledged the stream up to
  // byte `acknowledged`.
  bool ready(Clock::time_point now, std::uint64_t acknowledged) {
    refill(now);
    while (!ends_.empty() && ends_.front() <= acknowledged) {
      ends_.pop_front();
      ++delivered_;
    }
    return tokens_ >= 1 && queued_ - delivered_ < kPaceInFlight;
  }
  // When `ready` says yes if nothing else is acknowledged: now when it does already, none while
  // frames out that the other side has not acknowledged hold it back (only an acknowledgement
  // frees it then), else the time the next frame's token comes.
  std::optional<Clock::time_point> free_at(Clock::time_point now, std::uint64_t acknowledged) {
    if (ready(now, acknowledged)) return now;
    if (queued_ - delivered_ >= kPaceInFlight) return std::nullopt;
    return token_at(now);
  }
  // When the next frame's token comes, whatever is out: for what was queued, when the last
  // of it may go.
  Clock::time_point token_at(Clock::time_point now) {
    refill(now);
    if (tokens_ >= 1) return now;
    const std::chrono::duration<double> short_by((1 - tokens_) / kPacePerSecond);
    return now + std::chrono::ceil<Clock::duration>(short_by);
  }
  // One frame was queued. Frames that never wait (answers, the end) may take the pace below
  // zero; those that wait for it then wait longer.
  void spend(Clock::time_point now) {
    refill(now);
    tokens_ -= 1;
    ++queued_;
  }
  // The next queued frame was written; it ends at byte `end` of the stream.
  void written(std::uint64_t end) { ends_.push_back(end); }

 private:
  void refill(Clock::time_point now) {
    if (now <= at_) return;
    tokens_ = std::min(kPaceBurst, tokens_ + std::chrono::duration<double>(now - at_).count() * kPacePerSecond);
    at_ = now;
  }
  double tokens_;
  Clock::time_point at_;
  std::uint64_t queued_ = 0, delivered_ = 0;
  std::deque<std::uint64_t> ends_;  // of the frames written and not yet acknowledged, in order
};

struct ReaderParts {
  p2p::ByteSource* source = nullptr;      // kept alive by the caller for the reader's life
  // Closes the connection with code 0 and "bye", given why the link ends: after a refusal the
  // caller may leave the session's last word time to leave first.
  std::function<void(LinkEventKind)> close;
  std::shared_ptr<std::atomic<bool>> open;  // larger frames once the session is open
  std::uint64_t generation = 0;
  std::shared_ptr<IncomingChannel> incoming;
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// Frames to the incoming queue, at most 600 in a fixed 10-second window; ends with Closed or
// Refused after closing the connection.
Task<void> run_reader(ReaderParts parts);

}  // namespace yw::share
