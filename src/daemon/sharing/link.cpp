#include "daemon/sharing/internal/shared.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

#include "core/async_wake.hpp"
#include "core/log.hpp"

namespace yw::daemon::sharing {

using namespace boost::asio::experimental::awaitable_operators;

// ---- the link ----

Result<void> LinkHandle::send(protocol::Wire message) const {
  waiting->fetch_add(1);
  if (!outgoing || !outgoing->try_send(boost::system::error_code{}, std::move(message))) {
    waiting->fetch_sub(1);
    return fail(std::string(kUnavailableLink));
  }
  pace->spend(std::chrono::steady_clock::now());
  return {};
}

bool LinkHandle::has_room(std::size_t messages) const { return waiting->load() + messages <= sh::kOutgoingRoom; }

bool LinkHandle::paced() const { return pace->ready(std::chrono::steady_clock::now(), acknowledged()); }

namespace {

// The link's tasks keep the stream in their own frames (a coroutine lambda's captures would
// not outlive the spawn).
Task<void> read_link(sh::ReaderParts parts, std::shared_ptr<LinkStream> stream) {
  co_await sh::run_reader(std::move(parts));
  (void)stream;
}

// Waits until the other side acknowledged the whole stream and its end.
Task<void> finish_stream(std::shared_ptr<LinkStream> stream, std::shared_ptr<std::atomic<bool>> delivered) {
  (void)co_await stream->send.finish();
  delivered->store(true);
}

// How often a message held by frames the other side has not acknowledged looks again, and a
// finished link whether its end was acknowledged.
constexpr std::chrono::milliseconds kPaceRecheck{10};
// How long a finished link waits for the other side to acknowledge its end.
constexpr std::chrono::seconds kDeliveryLimit{10};

// Every message waits for the link's pace before it is written, whatever queued it (rules,
// log lines, answers, the end, the relay's entries), so that no run of the owner's actions
// hands the other side more than its reader takes. The queue keeps them in order meanwhile.
// Each message written tells both paces where on the stream it ends, so that they count what
// the other side has not acknowledged yet: `gate` what is written, `pace` what is queued.
// Shared by the writer's steps, so that it lives as long as the writer.
struct WriterPace {
  WriterPace(asio::any_io_executor executor, std::shared_ptr<LinkStream> s, std::shared_ptr<sh::FramePace> p,
             std::shared_ptr<std::atomic<std::size_t>> w, peer::Connection c)
      : stream(std::move(s)), pace(std::move(p)), waiting(std::move(w)), connection(std::move(c)),
        timer(std::move(executor)) {}
  std::shared_ptr<LinkStream> stream;
  std::shared_ptr<sh::FramePace> pace;
  std::shared_ptr<std::atomic<std::size_t>> waiting;
  peer::Connection connection;
  sh::FramePace gate{std::chrono::steady_clock::now()};
  asio::steady_timer timer;
};

// The message just taken leaves the queue's count, then waits for the pace: until its next
// token when only time holds it, else for acknowledgements; false when the connection closed
// meanwhile.
Task<bool> wait_for_pace(std::shared_ptr<WriterPace> w) {
  w->waiting->fetch_sub(1);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto free = w->gate.free_at(now, w->stream->send.acknowledged());
    if (free && *free <= now) break;
    boost::system::error_code ec;
    w->timer.expires_at(free ? *free : now + kPaceRecheck);
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || w->connection.close_reason()) co_return false;
  }
  w->gate.spend(std::chrono::steady_clock::now());
  co_return true;
}

void note_written(WriterPace& w) {
  const std::uint64_t end = w.stream->send.queued();
  w.gate.written(end);
  w.pace->written(end);
}

Task<void> write_link(std::shared_ptr<sh::OutgoingChannel> outgoing, std::shared_ptr<LinkStream> stream,
                      std::shared_ptr<sh::FramePace> pace, std::shared_ptr<std::atomic<std::size_t>> waiting,
                      std::shared_ptr<std::atomic<bool>> delivered, peer::Connection connection) {
  auto paced = std::make_shared<WriterPace>(co_await asio::this_coro::executor, stream, std::move(pace),
                                            std::move(waiting), std::move(connection));
  sh::WriterSteps steps{.ready = [paced] { return wait_for_pace(paced); }, .wrote = [paced] { note_written(*paced); }};
  // Named first: g++ 12 destroys a temporary of a co_await expression twice.
  Task<void> writer = sh::run_writer(
      std::move(outgoing), stream->sink,
      [stream, delivered = std::move(delivered)] { return finish_stream(stream, delivered); }, std::move(steps));
  co_await std::move(writer);
}

Task<void> close_connection_later(peer::Connection connection, std::chrono::milliseconds delay, std::string reason) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  connection.close(0, reason);
}

}  // namespace

// Closes a finished session's link once the other computer has everything queued before the
// end: when the writer has taken the last of it, the queue closes (a closed queue drops what
// it holds), the writer lets that out at the pace and ends the stream, and the connection
// closes when the end is acknowledged, at least `delay` after the session ended. A fixed
// delay could cut off a `bye` whose packet was lost or slow, and the other side would take
// the close for a lost link. An other side that never acknowledges is given up on
// `kDeliveryLimit` after the pace lets the last frame go.
Task<void> close_later(LinkHandle link, std::chrono::milliseconds delay) {
  const auto start = std::chrono::steady_clock::now();
  const auto floor = start + delay;
  const auto limit = std::max(floor, link.pace->token_at(start) + kDeliveryLimit);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (link.waiting->load() == 0) link.outgoing->close();
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit || link.connection.close_reason() || (now >= floor && link.delivered->load())) break;
    boost::system::error_code ec;
    timer.expires_at(link.delivered->load() ? floor : std::min(limit, now + kPaceRecheck));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  link.connection.close(0, "shared session ended");
  link.outgoing->close();
}

namespace {

constexpr std::string_view kLinkTarget = "yarro_wells::share::link";

// The other side's keep-alive datagrams, read so that they do not pile up unread.
Task<void> drain_datagrams(peer::Connection connection) {
  for (;;) {
    auto got = co_await connection.read_datagram();
    if (!got) co_return;
  }
}

}  // namespace

Task<void> tend_link(TendedLink link, std::optional<protocol::LinkPath> path, std::chrono::milliseconds beat) {
  using Clock = asio::steady_timer::clock_type;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Watchable<std::uint64_t> changes = link.paths.changes();
  // The beat keeps its own time: a path change wakes the loop too, and restarting the wait
  // there would hold the keep-alive back for as long as the path keeps changing.
  Clock::time_point next_beat = Clock::now() + beat;
  std::uint64_t seen = changes.epoch();
  while (!link.closed()) {
    timer.expires_at(next_beat);
    (void)co_await (
        async_wake([&changes, seen](std::function<void()> wake) { return changes.notify_after(seen, std::move(wake)); },
                   [&changes](std::uint64_t ticket) { return changes.cancel_notify(ticket); },
                   asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (link.closed()) break;
    if (const auto at = Clock::now(); at >= next_beat) {
      link.send_beat();
      next_beat = at + beat;
    }
    seen = changes.epoch();
    const auto now = path_kind(link.paths.current());
    if (now == path) continue;
    if (now)
      log::info(kLinkTarget, std::string("shared session link path: ") +
                                 (*now == protocol::LinkPath::kRelay ? "relay" : "direct"));
    path = now;
    if (link.moved) link.moved(now);
  }
}

std::optional<protocol::LinkPath> path_kind(const peer::PathWatcher::Snapshot& snapshot) {
  const peer::PathInfo* path = snapshot.selected_path();
  if (!path) return std::nullopt;
  if (path->is_relay()) return protocol::LinkPath::kRelay;
  if (path->is_ip()) return protocol::LinkPath::kDirect;
  return std::nullopt;
}

void ShareManager::attach_link(ShareSession& session, peer::Connection connection, std::shared_ptr<LinkStream> stream) {
  assert(running_on(executor_));
  auto incoming = std::make_shared<sh::IncomingChannel>(executor_, sh::kIncomingRoom);
  auto outgoing = std::make_shared<sh::OutgoingChannel>(executor_, sh::kOutgoingRoom);
  const std::uint64_t generation = generation_++;
  auto open = std::make_shared<std::atomic<bool>>(session.state.stage == ShareStage::kOpen);
  // A link the reader refused stays up for the close delay, so that the refusal this side's
  // session sends as it ends reaches the other computer, which then ends with the same reason.
  auto close = [connection, weak = weak_from_this()](sh::LinkEventKind kind) {
    auto self = weak.lock();
    if (kind != sh::LinkEventKind::kRefused || !self ||
        !self->tasks_.spawn(close_connection_later(connection, self->times_.close_delay, "bye")))
      connection.close(0, "bye");
  };
  sh::ReaderParts parts{.source = &stream->source,
                        .close = std::move(close),
                        .open = open,
                        .generation = generation,
                        .incoming = incoming};
  auto pace = std::make_shared<sh::FramePace>(std::chrono::steady_clock::now());
  auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  tasks_.spawn(read_link(std::move(parts), stream));
  tasks_.spawn(write_link(outgoing, stream, pace, waiting, delivered, connection));
  const std::optional<protocol::LinkPath> path = path_kind(connection.paths().current());
  // Every few seconds, while the connection lives, a one-byte datagram (the other computer takes
  // datagrams, as this one does): an ack-eliciting packet restarts both sides' idle timers, so
  // a session nobody types in is ended by its own timers, not by the connection's idle limit.
  static constexpr std::uint8_t kPing[1] = {0};
  TendedLink tended{.paths = connection.paths(),
                    .closed = [connection] { return connection.close_reason().has_value(); },
                    .send_beat = [connection] { (void)connection.send_datagram(kPing); },
                    .moved = [weak = weak_from_this(), generation](std::optional<protocol::LinkPath> now) {
                      if (auto self = weak.lock()) self->show_path(generation, now);
                    }};
  tasks_.spawn(tend_link(std::move(tended), path, times_.keep_alive));
  tasks_.spawn(drain_datagrams(connection));
  session.state.link = protocol::ShareLink{.connected = true, .path = path, .latency_ms = std::nullopt,
                                           .down_since = std::nullopt};
  session.link_lost_at.reset();
  if (session.link) session.link->outgoing->close();
  session.link = LinkHandle{.connection = std::move(connection),
                            .outgoing = outgoing,
                            .open = open,
                            .generation = generation,
                            .pace = std::move(pace),
                            .acknowledged = [weak = std::weak_ptr(stream)] {
                              auto held = weak.lock();
                              return held ? held->send.acknowledged() : 0;
                            },
                            .waiting = std::move(waiting),
                            .delivered = std::move(delivered)};
  tasks_.spawn(message_loop(incoming));
}

void ShareManager::show_path(std::uint64_t generation, std::optional<protocol::LinkPath> path) {
  assert(running_on(executor_));
  if (!session_ || !session_->link || session_->link->generation != generation) return;
  auto& shown = session_->state.link;
  if (!shown.connected || shown.path == path) return;
  shown.path = path;
  broadcast(*session_);
}

Task<bool> ShareManager::close_link(std::string reason) {
  return on_strand([self = shared_from_this(), reason = std::move(reason)] { return self->close_link_here(reason); });
}

bool ShareManager::close_link_here(std::string_view reason) {
  assert(running_on(executor_));
  if (!session_ || !session_->link) return false;
  session_->link->connection.close(0, reason);
  return true;
}

}  // namespace yw::daemon::sharing
