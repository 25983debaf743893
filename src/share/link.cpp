/*
 * Moves messages between a sharing connection's stream and the session's queues. The writer and
 * the reader are separate loops: the writer drains the outgoing queue and closes it on leaving,
 * while the reader fills the incoming queue and ends by offering one event that says why it
 * stopped.
 */
#include "share/link.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

namespace yw::share {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "yarro_wells::share::link";

}  // namespace

Task<Result<protocol::Wire>> first_frame(p2p::ByteSource& source, std::chrono::milliseconds wait) {
  // The result has three layers, peeled in order: no value means the time ran out, an error means
  // the read failed, and an empty inner optional means a clean end.
  auto first = co_await within(share::read_frame(source, kHandshakeLimit), wait);
  if (!first) co_return fail("no first frame in time");
  if (!*first) co_return std::unexpected(std::move(first->error().error));
  if (!**first) co_return fail("closed before the first frame");
  protocol::Wire message = std::move(***first);
  co_return message;
}

Task<void> run_writer(std::shared_ptr<OutgoingChannel> outgoing, p2p::ByteSink& sink,
                      std::function<Task<void>()> finish, WriterSteps steps) {
  for (;;) {
    boost::system::error_code ec;
    auto message = co_await outgoing->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // The message has already left the queue here, so a stop drops it.
    if (steps.ready && !co_await steps.ready()) break;
    if (!co_await share::send_frame(sink, message)) break;
    if (steps.wrote) steps.wrote();
  }
  co_await finish();
  // Closing makes later sends into the queue fail instead of piling up with nobody to take them.
  outgoing->close();
}

Task<void> run_reader(ReaderParts parts) {
  auto window_start = parts.clock();
  std::uint32_t count = 0;
  LinkEventKind kind = LinkEventKind::kClosed;
  for (;;) {
    // The flag is read anew for each frame, but a read already waiting keeps the limit it started
    // with.
    const std::size_t limit = parts.open->load() ? kOpenLimit : kHandshakeLimit;
    auto read = co_await share::read_frame(*parts.source, limit);
    if (!read) {
      log::info(kTarget, "shared session link dropped: " + read.error().error.full());
      kind = read.error().frame_error ? LinkEventKind::kRefused : LinkEventKind::kClosed;
      break;
    }
    if (!*read) break;
    const auto now = parts.clock();
    const auto elapsed = now > window_start ? now - window_start : std::chrono::steady_clock::duration::zero();
    // A frame exactly ten seconds after the window's start still counts in the old window; a later
    // one opens a new window at its own arrival and is its first frame.
    if (elapsed > kRateWindow) {
      window_start = now;
      count = 1;
    } else if (++count > kWindowFrames) {
      log::warn(kTarget, "shared session link dropped: the other computer sends too fast");
      kind = LinkEventKind::kRefused;
      break;
    }
    boost::system::error_code ec;
    LinkEvent event{LinkEventKind::kFrame, parts.generation, std::make_shared<protocol::Wire>(std::move(**read))};
    // When the queue is full this waits, and no further frame is read until the session takes one.
    co_await parts.incoming->async_send(boost::system::error_code{}, std::move(event),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // The connection is closed before the last event is sent, as that send may wait for room in the
  // queue.
  parts.close(kind);
  boost::system::error_code ec;
  LinkEvent last{kind, parts.generation, nullptr};
  co_await parts.incoming->async_send(boost::system::error_code{}, std::move(last),
                                      asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace yw::share
