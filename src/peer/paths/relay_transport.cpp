/*
 * Carries the path layer's datagrams over relays by translating between its buffers and the queues
 * of a relay actor. A send becomes one queue item and does not wait; a receive cuts queue items
 * into pieces that fit the buffers, keeping the unread rest in `pending_` between calls. Nothing
 * locks `pending_`, so only one receive may run at a time. A detached coroutine publishes the home
 * relay as the local address until the cancel token fires.
 */
#include "peer/paths/relay_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstring>

#include "core/async_wake.hpp"
#include "core/log.hpp"

namespace yw::peer::transports {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kRelayTransportTarget = "socket::transports::relay";

// Not-ECT becomes no value at all; the other marks keep their number.
std::optional<std::uint8_t> ecn_bits(netmon::udp::Ecn ecn) {
  if (ecn == netmon::udp::Ecn::kNotEct) return std::nullopt;
  return static_cast<std::uint8_t>(ecn);
}
// The arguments are taken by value because the coroutine is detached: its frame has to own
// whatever it uses after the caller has returned.
Task<void> follow_home_relay(Watchable<std::optional<RelayUrl>> relay, Watchable<std::vector<Addr>> local, CancelToken cancel,
                             EndpointId me) {
  for (;;) {
    // Value and epoch are read together, so a change made before the wait below begins still
    // counts as newer than `seen`.
    auto [home, seen] = relay.get_with_epoch();
    std::vector<Addr> now;
    if (home) now.emplace_back(RelayPath{*home, me});
    // Without a home relay this publishes an empty list, which withdraws the earlier address.
    local.set(std::move(now));
    // Tested after publishing, so a cancel that ends the wait still gets one last update of the
    // address.
    if (cancel.is_cancelled()) co_return;
    co_await (changed(relay, seen) || cancelled(cancel));
  }
}
}  // namespace

std::shared_ptr<RelayTransport> RelayTransport::start(boost::asio::any_io_executor executor, relay::RelayActorConfig config,
                                                      CancelToken cancel, EndpointId me) {
  auto actor = relay::RelayActorHandle::start(executor, std::move(config), cancel);
  auto t = std::make_shared<RelayTransport>(std::move(actor), me, cancel);
  // The local address follows the home relay, until the transport stops: `cancel` ends it,
  // and it holds its own handles on the two cells it reads and writes.
  boost::asio::co_spawn(executor, follow_home_relay(t->actor_.my_relay, t->local_, cancel, me), boost::asio::detached);
  return t;
}

RelayTransport::RelayTransport(relay::RelayActorHandle actor, EndpointId me, CancelToken cancel)
    : actor_(std::move(actor)), me_(me), cancel_(std::move(cancel)) {
  // Sets the address at once if a home relay is already known, since the coroutine has not run
  // yet.
  if (auto home = actor_.my_relay.get()) local_.set({RelayPath{*home, me_}});
}

// The actor's queue ends with it: a fault while the path layer runs, the expected end when it stops.
void RelayTransport::closed_log() const {
  if (cancel_.is_cancelled()) log::debug(kRelayTransportTarget, "relay_recv_channel closed");
  else log::error(kRelayTransportTarget, "relay_recv_channel closed");
}

void RelayTransport::send_command(relay::RelayActorCommand command) const { actor_.send_command(std::move(command)); }

// The bytes are copied into the queue item, so the caller may reuse its buffer on return. An
// address that is not a relay path gives `kNoTransport` and queues nothing.
SendResult RelayTransport::try_send(const Addr& to, const Transmit& transmit) {
  auto* relay = std::get_if<RelayPath>(&to);
  if (!relay) return SendResult::kNoTransport;
  std::optional<std::uint16_t> segment;
  // A segment size matters only when it splits the contents: 1200 is kept for 3000 bytes, but
  // dropped for 1200, which is a single datagram.
  if (transmit.segment_size && *transmit.segment_size < transmit.contents.size())
    segment = static_cast<std::uint16_t>(*transmit.segment_size);
  relay::RelaySendItem item{relay->url, relay->endpoint_id,
                            relay::Datagrams{ecn_bits(transmit.ecn), segment,
                                             relay::Bytes(std::string(reinterpret_cast<const char*>(transmit.contents.data()),
                                                                      transmit.contents.size()))}};
  switch (actor_.send.try_send(item)) {
    // The relay connection counts the bytes it writes (`send_relay`).
    case relay::SendStatus::kSent: return SendResult::kSent;
    case relay::SendStatus::kFull: return SendResult::kPending;
    case relay::SendStatus::kClosed: return SendResult::kFailed;
  }
  return SendResult::kFailed;
}

// Returns how many buffers were filled. Zero means nothing could be delivered now, while a closed
// queue is an error. Spans of different lengths are a caller's mistake and throw.
std::expected<std::size_t, netmon::IoError> RelayTransport::try_recv(std::span<std::span<std::uint8_t>> buffers,
                                                                     std::span<netmon::udp::RecvMeta> metas,
                                                                     std::span<Addr> sources) {
  if (buffers.size() != metas.size()) throw std::logic_error("non matching bufs & metas");
  if (buffers.size() != sources.size()) throw std::logic_error("non matching bufs & recv_infos");
  std::size_t n = 0;
  // One attempt per buffer; a dropped piece retries the same buffer.
  for (std::size_t attempt = 0; attempt < buffers.size() && n < buffers.size(); ++attempt) {
    if (!pending_) {
      bool closed = false;
      pending_ = actor_.recv.try_recv(&closed);
      if (!pending_) {
        if (closed) {
          closed_log();
          return std::unexpected(netmon::IoError{netmon::IoError::Kind::kNotConnected, 0, "connection closed"});
        }
        return n;
      }
    }
    auto& buffer = buffers[n];
    // Copied before the cut, as is `from` below, because `pending_` may be reset before they are
    // used.
    std::optional<std::uint16_t> segment = pending_->datagrams.segment_size;
    auto cut = relay::cut_received(pending_->datagrams, buffer.size());
    RelayPath from{pending_->url, pending_->src};
    // An empty piece drops the whole item; kept, it would fail the same way on every later call.
    if (!cut.keep_rest || cut.piece.empty()) pending_.reset();
    if (cut.piece.empty()) {
      log::warn(kRelayTransportTarget, "dropping received datagram: segment_size too large",
                {{"buffer_len", std::to_string(buffer.size())}, {"segment_size", std::to_string(segment.value_or(0))}});
      // The attempt is spent but `n` stays: with four buffers and one dropped piece, at most three
      // are filled.
      continue;
    }
    // Has to come before the copy, which would otherwise run past the end of the buffer.
    if (cut.piece.size() > buffer.size()) {
      log::warn(kRelayTransportTarget, "dropping received datagram: quic's receive buffer is too small",
                {{"buffer_len", std::to_string(buffer.size())}, {"datagram_len", std::to_string(cut.piece.size())},
                 {"segment_size", std::to_string(segment.value_or(0))}});
      continue;
    }
    auto bytes = cut.piece.view();
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    // Clears what an earlier receive may have left in the caller's entry.
    metas[n] = netmon::udp::RecvMeta{};
    metas[n].len = bytes.size();
    metas[n].stride = cut.stride;
    sources[n] = from;
    ++n;
  }
  return n;
}

// Repeats `try_recv` until it fills a buffer or fails, and suspends only when no item is pending.
Task<std::expected<std::size_t, netmon::IoError>> RelayTransport::recv(std::span<std::span<std::uint8_t>> buffers,
                                                                        std::span<netmon::udp::RecvMeta> metas,
                                                                        std::span<Addr> sources) {
  // With no buffers `try_recv` returns zero without touching the pending item, so the loop below
  // would spin once one had arrived. Waiting for the cancel avoids that.
  if (buffers.empty()) {
    co_await cancelled(cancel_);
    co_return std::unexpected(netmon::IoError::socket_closed());
  }
  for (;;) {
    auto n = try_recv(buffers, metas, sources);
    if (!n || *n > 0) co_return n;
    // Zero can also mean that pieces were dropped while a rest is still pending; that rest is
    // tried again without waiting.
    if (!pending_) {
      // Nothing queued: wait for the next item, which becomes the pending one.
      auto item = co_await actor_.next();
      if (!item) {
        closed_log();
        co_return std::unexpected(netmon::IoError{netmon::IoError::Kind::kNotConnected, 0, "connection closed"});
      }
      // Only stored here: the next round's `try_recv` does the cutting and copying.
      pending_ = std::move(*item);
    }
  }
}

}  // namespace yw::peer::transports
