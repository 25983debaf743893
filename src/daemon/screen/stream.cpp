/*
 * Serves one live screen stream to a phone: it checks the request, starts a detached capture
 * thread, answers, then relays video out and control messages in until one side ends. Blocking
 * work (opening the display, the encoder, input injection) runs on the blocking executor, while
 * the coroutines share one event counter that the reader and the capture state bump. Waiters read
 * its epoch before they test their condition, so a change in between still wakes them. Shutdown
 * has a fixed order: the control reader is cancelled and awaited first, then the capture thread is
 * stopped and awaited, because both use objects owned here.
 */
#include "daemon/screen/stream.hpp"

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "daemon/host/blocking_job.hpp"
#include "daemon/host/notifications.hpp"
#include "p2p/peer_stream.hpp"
#include "daemon/screen/live.hpp"
#include "json/record.hpp"
#include "p2p/stream_open.hpp"
#include "platform/desktop.hpp"

namespace yw::daemon::screen {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kStreamTarget = "yarro_wells::screen_stream";
constexpr std::string_view kLinkTarget = "yarro_wells::p2p";
// Least time between keyframe requests repeated on an acknowledgement. An explicit request from
// the phone is not held back by it.
constexpr auto kKeyframeRetry = std::chrono::milliseconds(500);
// How often a watching phone's right to watch is read again.
constexpr auto kAccessCheck = std::chrono::seconds(5);
// Counted in bytes of the text as received, so text with multi-byte characters reaches the limit
// with fewer characters.
constexpr std::size_t kMostTypedBytes = 2000;

using Clock = std::chrono::steady_clock;

Task<Result<void>> send_reply(p2p::ByteSink& out, const protocol::StreamOpenReply& reply) {
  co_return co_await p2p::write_json_frame(out, reply);
}

// Replies are named, never braced temporaries: g++ 12 destroys those twice inside coroutines.
Task<Result<void>> refuse(p2p::ByteSink& out, std::string message) {
  // The result is that of sending the reply, so a refusal that reached the phone counts as success
  // and the stream is finished normally rather than reset.
  protocol::StreamOpenReply reply = protocol::screen::Refused{std::move(message)};
  auto sent = co_await send_reply(out, reply);
  co_return sent;
}

// The device may still use the stream: paired, and with a role that allows it.
Result<void> still_allowed(const StreamContext& context) {
  // Three outcomes end the stream: the store cannot be read, it has no access entry for the
  // device, or the role lacks the action. The role is looked up on each call, so a demotion takes
  // effect at the next check.
  auto access = context.store.device_access(context.device_id);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!*access) return fail("device access was removed");
  if (!session::role_allows((*access)->role, "screen.stream")) return fail("device role does not allow this action");
  return {};
}

// The phone's messages between the reader task and the loop, bounded.
struct Controls {
  // Guards both `queue` and `closed`. `closed` is set only after the last message was queued, so
  // the loop can drain what is left before it treats the stream as ended.
  std::mutex lock;
  std::deque<protocol::ScreenControl> queue;
  bool closed = false;
};

// Reads control frames until the stream ends, a read fails or a frame is not a control
// message; waits while the queue is full. None of these endings is logged.
Task<void> read_controls(p2p::ByteSource& in, std::shared_ptr<Controls> controls, Watchable<std::uint64_t> events) {
  auto bump = [&events] { events.modify([](std::uint64_t& n) { ++n; }); };
  for (;;) {
    auto frame = co_await p2p::read_frame(in, kControlFrameLimit);
    // Either a failed read or a stream with no further frame ends the reader.
    if (!frame || !*frame) break;
    std::string_view text(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
    auto message = json::from_text<protocol::ScreenControl>(text);
    if (!message) break;
    for (;;) {
      // Taken before the queue is tested. If the loop removes a message between the test and the
      // wait, the epoch has already moved on and the wait returns at once instead of sleeping
      // through the wake.
      const std::uint64_t seen = events.epoch();
      {
        // The lock covers only the test and the push; it is released before the wait below, since
        // a mutex held across a suspension would block the loop that has to make room.
        std::lock_guard hold(controls->lock);
        if (controls->queue.size() < kControlQueue) {
          controls->queue.push_back(std::move(*message));
          break;
        }
      }
      co_await changed(events, seen);
    }
    bump();
  }
  {
    std::lock_guard hold(controls->lock);
    controls->closed = true;
  }
  bump();
}

// Never less than 1, even when the list of displays comes back empty.
std::uint32_t display_count() { return static_cast<std::uint32_t>(std::max<std::size_t>(platform::list_displays().size(), 1)); }

// Steps 5 to 10 of the start: the display, the grabber and its test grab, the encoder, the thread.
struct Started {
  // Shared by the stream's coroutine and the capture thread, so it lives until the later of the
  // two lets go.
  std::shared_ptr<LiveShared> shared;
  VideoSize size;
};
// Blocks, so it belongs on the blocking executor. The thread is started last: every earlier
// failure returns with nothing running that would need to be stopped.
Result<Started> start_capture(const StreamParameters& p) {
  const std::vector<platform::Display> displays = platform::list_displays();
  // Displays are numbered from 1. With two displays, 3 gives 2 >= 2 and is refused; 0 turns into a
  // huge unsigned value in the comparison and is refused too, so the index below stays in range.
  if (p.display - 1 >= displays.size()) return fail("no such display");
  const platform::Display& display = displays[p.display - 1];
  const VideoSize size = video_size(display, p.width_limit);
  auto grabber = platform::ScreenGrabber::open(display, size.width, size.height);
  if (!grabber) return std::unexpected(std::move(grabber.error()));
  // The picture is thrown away. Grabbing once here lets a screen that cannot be read be reported
  // in the reply, before the phone is told that the stream started.
  if (auto test = grabber->grab(); !test)
    return fail("the screen cannot be captured right now (is the computer locked?)", std::move(test.error()));
  auto shared = std::make_shared<LiveShared>(size.width, size.height, p.bitrate);
  auto encoder = H264Encoder::create({size.width, size.height, p.bitrate, p.fps});
  if (!encoder) return fail("cannot start the H.264 encoder", std::move(encoder.error()));
  try {
    std::thread thread(
        [shared, grabber = std::move(*grabber), encoder = std::move(*encoder), fps = p.fps]() mutable {
          ::pthread_setname_np(::pthread_self(), "yw-screen");
          capture_thread_main(std::move(shared), std::move(grabber), std::move(encoder), fps);
        });
    // Nobody can join the thread after this, so `finished` in the shared state is the only sign
    // that it has ended; `capture_ended` waits for it.
    thread.detach();
  } catch (const std::system_error& e) {
    return fail("cannot start the capture thread", Error(e.what()));
  }
  return Started{std::move(shared), size};
}

// Until the capture thread has ended (it sees `stop` within one turn).
Task<void> capture_ended(const LiveShared& shared) {
  for (;;) {
    const std::uint64_t seen = shared.events.epoch();
    if (shared.finished.load()) co_return;
    co_await changed(shared.events, seen);
  }
}

}  // namespace

// Takes one slot without blocking. When the exchange fails, `now` is reloaded with the current
// count: if two callers both see 1, one brings it to 0, and the other reads 0, leaves the loop and
// gets nothing.
std::optional<StreamSlots::Slot> StreamSlots::try_take() {
  std::size_t now = free_->load();
  while (now > 0)
    if (free_->compare_exchange_weak(now, now - 1)) return Slot(free_);
  return std::nullopt;
}

// Turns one control message into desktop input. It makes no access check of its own; the stream
// loop does that just before calling it.
Result<void> apply_control(std::uint32_t display, const protocol::ScreenControl& message) {
  namespace s = protocol::screen;
  return std::visit(
      [display](const auto& m) -> Result<void> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, s::Ack> || std::is_same_v<M, s::Keyframe>) {
          // These two steer the video and are handled in the loop, so there is no input to send
          // for them.
          return {};
        } else if constexpr (std::is_same_v<M, s::Click>) {
          return platform::click_at(display, m.x, m.y, m.right);  // `count` never makes it a double click
        } else if constexpr (std::is_same_v<M, s::Drag>) {
          const auto phase = m.phase == s::PointerPhase::kDown   ? platform::PointerPhase::kDown
                             : m.phase == s::PointerPhase::kMove ? platform::PointerPhase::kMove
                                                                 : platform::PointerPhase::kUp;
          return platform::drag(display, m.x, m.y, phase);
        } else if constexpr (std::is_same_v<M, s::Scroll>) {
          // Each axis is limited on its own: dx 1 with dy 10 scrolls by 1 and 4.
          return platform::scroll(display, m.x, m.y, std::clamp(m.dx, -4.0, 4.0), std::clamp(m.dy, -4.0, 4.0));
        } else if constexpr (std::is_same_v<M, s::Key>) {
          return platform::press_key(m.key, m.mods);
        } else {
          if (m.text.empty() || m.text.size() > kMostTypedBytes) return fail("nothing to type");
          return platform::type_text(m.text);
        }
      },
      message);
}

Task<Result<void>> serve_screen_stream(StreamContext context, p2p::ByteSource& in, p2p::ByteSink& out) {
  auto executor = co_await asio::this_coro::executor;

  // 1. The opening, bounded in time.
  asio::steady_timer deadline(executor, context.open_timeout);
  // Whichever finishes first cancels the other; index 1 means that the timer won.
  auto first = co_await (p2p::read_stream_open(in) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return fail("stream open timed out");
  auto opened = std::move(std::get<0>(first));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (!*opened) co_return fail("stream closed before it was opened");
  auto* open = std::get_if<protocol::screen::Open>(&**opened);
  if (!open) co_return fail("not a screen stream");
  // `open` points into `opened`, but the callee takes its own copy as a parameter.
  auto served = co_await serve_opened_screen_stream(std::move(context), *open, in, out);
  co_return served;
}

Task<Result<void>> serve_opened_screen_stream(StreamContext context, protocol::screen::Open open, p2p::ByteSource& in,
                                              p2p::ByteSink& out) {
  auto executor = co_await asio::this_coro::executor;
  // 2. The gate, on the values as the phone sent them.
  json::Object params;
  params.insert_or_assign("display", json::Value(std::uint64_t{open.display}));
  params.insert_or_assign("max_width", json::Value(std::uint64_t{open.max_width}));
  params.insert_or_assign("fps", json::Value(std::uint64_t{open.fps}));
  auto allowed = session::authorize_phone_call(context.store, context.verify, context.device_id, "screen.stream",
                                               json::Value(std::move(params)), open.auth);
  if (!allowed) {
    auto refused = co_await refuse(out, allowed.error().message);
    co_return refused;
  }
  // Taken after the gate, so a refused call uses up no slot, and kept in this coroutine's frame
  // until it returns, which is after the capture thread has ended. A context without slots is
  // refused as if all were taken.
  auto slot = context.slots ? context.slots->try_take() : std::nullopt;
  if (!slot) {
    auto refused = co_await refuse(out, "too many screen streams");
    co_return refused;
  }

  // 3 to 10.
  host::announce_screen_watch();
  const StreamParameters p = stream_parameters(open.display, open.max_width, open.fps);
  auto work = [p] { return start_capture(p); };
  auto job = co_await host::run_job<Result<Started>>(context.blocking->executor(), std::move(work));
  // Merges a failure of the job itself with a failure of the start, so both reach the phone
  // through the same refusal.
  auto started = host::flatten(std::move(job));
  if (!started) {
    const std::string text = started.error().full();
    log::warn(kStreamTarget, "live screen failed: " + text);
    auto refused = co_await refuse(out, text);
    co_return refused;
  }
  std::shared_ptr<LiveShared> shared = std::move(started->shared);
  const VideoSize size = started->size;

  // From here on the thread runs: every way out stops it and waits for it.
  auto stop_capture = [&]() -> Task<void> {
    shared->stop = true;
    shared->close_receiver();
    co_await capture_ended(*shared);
  };

  // 11. The reply.
  auto displays = co_await host::run_job<std::uint32_t>(context.blocking->executor(), [] { return display_count(); });
  // If the count cannot be had, the reply says 1 rather than failing a stream that is already
  // capturing.
  protocol::StreamOpenReply reply = protocol::screen::Started{size.width, size.height, displays.value_or(1)};
  auto replied = co_await send_reply(out, reply);
  if (!replied) {
    co_await stop_capture();
    co_return replied;
  }
  log::info(kStreamTarget, "live screen started",
            {{"display", std::to_string(p.display)}, {"width", std::to_string(size.width)},
             {"height", std::to_string(size.height)}});

  // 12. The control reader, woken through the same events as the video.
  auto controls = std::make_shared<Controls>();
  Watchable<std::uint64_t> events = shared->events;
  asio::cancellation_signal abort_reader;
  auto reader_done = std::make_shared<std::atomic<bool>>(false);
  // The reader holds a reference to `in`, so it must have finished before this coroutine returns.
  // The completion handler records that and bumps the events, which wakes the wait after the loop.
  asio::co_spawn(executor, read_controls(in, controls, events),
                 asio::bind_cancellation_slot(abort_reader.slot(), [reader_done, events](std::exception_ptr) mutable {
                   reader_done->store(true);
                   events.modify([](std::uint64_t& n) { ++n; });
                 }));

  // 13. The loop.
  const auto started_at = Clock::now();
  auto last_keyframe_retry = started_at, last_access_check = started_at;
  std::uint64_t sent = 0, acked = 0;
  std::minstd_rand random(std::random_device{}());
  Result<void> ending{};
  bool running = true;
  while (running) {
    // Read before any condition is tested, so that whatever becomes ready during this turn cuts
    // the wait below short.
    const std::uint64_t seen = events.epoch();
    if (Clock::now() - last_access_check >= kAccessCheck) {
      last_access_check = Clock::now();
      if (auto still = still_allowed(context); !still) {
        ending = std::unexpected(std::move(still.error()));
        break;
      }
    }
    bool control_ready = false;
    {
      std::lock_guard hold(controls->lock);
      control_ready = !controls->queue.empty() || controls->closed;
    }
    // Flow control: with 5 messages sent and 3 acknowledged, 2 are in flight, and video waits once
    // that reaches the limit. The inner `min` keeps the unsigned subtraction from wrapping.
    const bool video_ready = sent - std::min(acked, sent) < kMostUnacknowledged && shared->has_video();
    const bool ended = shared->finished.load();
    int ready[3], n = 0;
    if (control_ready) ready[n++] = 0;
    if (video_ready) ready[n++] = 1;
    if (ended) ready[n++] = 2;
    if (n == 0) {
      co_await changed(events, seen);
      continue;
    }
    // A random pick among the ready sources keeps a steady flow of one from starving the others.
    // With a control message and the thread's end both ready, `ready` holds 0 and 2, and either
    // may be taken first.
    switch (ready[random() % n]) {
      case 0: {
        std::optional<protocol::ScreenControl> message;
        {
          std::lock_guard hold(controls->lock);
          if (!controls->queue.empty()) {
            message = std::move(controls->queue.front());
            controls->queue.pop_front();
          }
        }
        // Ready with an empty queue means that the reader has closed, and every message queued
        // before that was already handled. The stream then ends without an error.
        if (!message) {
          running = false;
          break;
        }
        shared->wake();  // room for a reader waiting on a full queue
        if (const auto* ack = std::get_if<protocol::screen::Ack>(&*message)) {
          // An acknowledgement beyond what was sent counts only up to `sent`, so the phone cannot
          // open the window for messages still to come.
          acked = std::min(ack->n, sent);
          // Acknowledgements drive the retry: while a keyframe is still awaited it is requested
          // again, at most once per interval, counted at first from the start of the loop.
          if (shared->waiting_keyframe.load() && Clock::now() - last_keyframe_retry >= kKeyframeRetry) {
            last_keyframe_retry = Clock::now();
            shared->waiting_keyframe = true;
            shared->force_keyframe = true;
          }
        } else if (std::holds_alternative<protocol::screen::Keyframe>(*message)) {
          // Awaited before asked for: the thread that takes the request clears the flag after this.
          shared->waiting_keyframe = true;
          shared->force_keyframe = true;
        } else {
          // Asked again right before acting: a phone unpaired or demoted meanwhile sends nothing.
          auto job = [context, display = p.display, message = std::move(*message)]() -> Result<Result<void>> {
            if (auto still = still_allowed(context); !still) return std::unexpected(std::move(still.error()));
            return apply_control(display, message);
          };
          // The loop waits here, so inputs are applied one at a time and in the order they came.
          // Lost access ends the stream, whereas an input that merely failed is logged and the
          // stream goes on.
          auto done = co_await host::run_job<Result<Result<void>>>(context.blocking->executor(), std::move(job));
          if (done && !*done) {
            ending = std::unexpected(std::move(done->error()));
            running = false;
          } else if (done && !**done) {
            log::debug(kStreamTarget, "live screen input failed: " + (*done)->error().full());
          }
        }
        break;
      }
      case 1: {
        auto message = shared->pop();
        if (!message) break;
        auto wrote = co_await p2p::write_frame(out, encode_video_message(*message));
        if (!wrote) {
          ending = std::move(wrote);
          running = false;
          break;
        }
        // Counts each message written, Config as well as frames, so the phone's acknowledgements
        // must count the same way.
        ++sent;
        break;
      }
      // The capture thread has ended by itself; `ending` still holds success, so this is no error
      // to the caller.
      default:
        running = false;
        break;
    }
  }

  // The reader first, then the thread; both are gone before the stream halves may go.
  abort_reader.emit(asio::cancellation_type::terminal);
  while (!reader_done->load()) {
    const std::uint64_t seen = events.epoch();
    // Tested again after the epoch was read, since the reader may have finished between the loop's
    // test and that read.
    if (reader_done->load()) break;
    co_await changed(events, seen);
  }
  const std::uint64_t frames = shared->frames.load(), dropped = shared->dropped.load(), bytes = shared->bytes.load();
  co_await stop_capture();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_at).count();
  log::info(kStreamTarget, "live screen stopped",
            {{"secs", std::to_string(secs)}, {"frames", std::to_string(frames)}, {"dropped", std::to_string(dropped)},
             {"kbytes", std::to_string(bytes / 1024)}});
  co_return ending;
}

// Owns both halves of the stream for as long as it is served. An error resets the sending half,
// while a normal end, including a refusal that was delivered, finishes it so that the phone can
// read everything written.
Task<void> run_screen_stream(StreamContext context, protocol::screen::Open open, peer::quic::SendStream send,
                             peer::quic::RecvStream recv) {
  p2p::PeerSource in(recv);
  p2p::PeerSink out(send);
  auto served = co_await serve_opened_screen_stream(std::move(context), std::move(open), in, out);
  if (!served) {
    log::debug(kLinkTarget, "stream ended: " + served.error().full());
    send.reset(0);
    co_return;
  }
  auto finished = co_await send.finish();
  (void)finished;  // the phone may have gone already
}

}  // namespace yw::daemon::screen
