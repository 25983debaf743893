// connection.cpp: one connection: reading its packets, writing them in batches for
// segmentation offload, its one writer and timer, closing and draining, following a client
// to a new path, QUIC datagrams, the keep-alive, and the handle the endpoint holds.
#include "peer/quic/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "peer/quic/internal/state.hpp"
#include "peer/runtime.hpp"

namespace yw::peer::quic {

namespace {

std::string transport_error_text(std::uint64_t code) {
  // This range carries a TLS alert in its low byte: 0x128 is shown as error 40.
  if (code >= 0x100 && code <= 0x1ff) return fmt::format("the cryptographic handshake failed: error {}", code & 0xff);
  switch (code) {
    case 0x0: return "the connection is being closed abruptly in the absence of any error";
    case 0x1: return "the endpoint encountered an internal error and cannot continue with the connection";
    case 0x2: return "the server refused to accept a new connection";
    case 0x3: return "received more data than permitted in advertised data limits";
    case 0x4: return "received a frame for a stream identifier that exceeded advertised the stream limit";
    case 0x5: return "received a frame for a stream that was not in a state that permitted that frame";
    case 0x6: return "received a STREAM frame or a RESET_STREAM frame containing a different final size";
    case 0x7: return "received a frame that was badly formatted";
    case 0x8: return "received transport parameters that were badly formatted";
    case 0x9: return "the number of connection IDs provided by the peer exceeds the advertised limit";
    case 0xa: return "detected an error with protocol compliance";
    case 0xb: return "received an invalid Retry Token in a client Initial";
    case 0xc: return "the application or application protocol caused the connection to be closed during the handshake";
    case 0xd: return "received more data in CRYPTO frames than can be buffered";
    case 0xe: return "key update error";
    case 0xf: return "the endpoint has reached the confidentiality or integrity limit for the AEAD algorithm";
    case 0x10: return "no viable network path exists";
    default: return fmt::format("unknown error {:#x}", code);
  }
}

}  // namespace

std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::kVersionMismatch: return "peer doesn't implement any supported version";
    case Kind::kTransportError: return reason.empty() ? transport_error_text(code) : transport_error_text(code) + ": " + reason;
    case Kind::kConnectionClosed:
      return "closed by peer: " + (reason.empty() ? transport_error_text(code) : transport_error_text(code) + ": " + reason);
    case Kind::kApplicationClosed:
      // An application's code has no fixed text, so it is shown as a number: "7" alone, or "bye
      // (code 7)" with a reason.
      return fmt::format("closed by peer: {}", reason.empty() ? fmt::format("{}", code) : fmt::format("{} (code {})", reason, code));
    case Kind::kReset: return "reset by peer";
    case Kind::kTimedOut: return "timed out";
    case Kind::kLocallyClosed: return "closed";
    case Kind::kCidsExhausted: return "connection IDs exhausted";
  }
  return "closed";
}

std::string SendDatagramError::to_string() const {
  switch (kind) {
    case Kind::kUnsupportedByPeer: return "datagrams not supported by peer";
    case Kind::kDisabled: return "datagram support disabled";
    case Kind::kTooLarge: return "datagram too large";
    case Kind::kConnectionLost: return "connection lost: " + connection.to_string();
  }
  return "connection lost";
}

// Largest datagram payload that fits one packet on the path and the peer's frame limit: a
// short header with the longest connection id and packet number, the AEAD tag, and the
// frame's type and length.
std::optional<std::size_t> Engine::Impl::datagram_limit(ConnState& c) {
  // No value means that datagrams cannot be sent at all, now or to this peer. A limit of 0 is
  // different: they are supported, but nothing except an empty one fits.
  if (!c.conn || !c.handshake_done) return std::nullopt;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (!remote || remote->max_datagram_frame_size == 0) return std::nullopt;
  constexpr std::size_t kFrameHeader = 1 + 2;
  // This comes to 1 + 20 + 4 + 16 + 3 = 44 bytes, so a path that carries 1200 leaves 1156 for the
  // payload.
  constexpr std::size_t kPacketOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + kFrameHeader;
  std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  std::size_t by_path = path > kPacketOverhead ? path - kPacketOverhead : 0;
  std::uint64_t frame = remote->max_datagram_frame_size;
  // The peer's limit counts the whole frame: 65535 leaves 65532. It is a 64-bit value from the
  // peer, so it is capped before it is narrowed, and a limit of 3 or less gives 0 instead of
  // wrapping.
  std::size_t by_peer = frame > kFrameHeader ? static_cast<std::size_t>(std::min<std::uint64_t>(frame - kFrameHeader, 65535)) : 0;
  return std::min(by_path, by_peer);
}

// A point in time and not a duration, ready to be stored as a drain deadline.
ngtcp2_tstamp Engine::Impl::three_pto(ConnState& c) { return now_ts() + 3 * ngtcp2_conn_get_pto(c.conn); }

// Enters the closing period with our CONNECTION_CLOSE, kept for repeats.
void Engine::Impl::close_conn(const std::shared_ptr<ConnState>& c, ngtcp2_connection_close_error ccerr, CloseReason why) {
  // Only the first close acts; a connection that is already closing or draining keeps its packet,
  // reason and deadline.
  if (c->phase != ConnPhase::kHandshake && c->phase != ConnPhase::kOpen) return;
  // A client that has finished its handshake but has no confirmation yet holds an application's
  // close back until handshake_confirmed() takes it up. The phase does not change meanwhile, so
  // the connection goes on sending and reading. Transport errors do not wait, and nothing waits
  // once the engine itself is closed.
  if (!c->server && c->handshake_done && !c->confirmed && !closed &&
      ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    // The first deferred close wins; a second one changes neither code nor reason.
    if (!c->deferred_close) {
      c->deferred_close.emplace(ccerr.error_code,
                                std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen));
      if (!c->reason) c->reason = std::move(why);
    }
    c->want_tx();
    return;
  }
  // What is still to go leaves first: a client that closes right after its handshake
  // must still deliver its Finished, or the server never sees the reason.
  bool more = false;
  std::vector<Batch> before = write_packets(c, more);
  // Writing can itself fail the connection, which runs this function again from inside
  // write_packets() and leaves the phase changed. The close is then already made, so the packets
  // only go back into the queue and no second close is written.
  if (c->phase != ConnPhase::kHandshake && c->phase != ConnPhase::kOpen) {
    for (auto& b : before) c->pending_out.push_back(std::move(b));
    return;
  }
  c->pending_out = std::move(before);
  // A reason set earlier stays, so what callers are told is the first cause and not a later
  // consequence.
  if (!c->reason) c->reason = std::move(why);
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) {
    buf.resize(static_cast<std::size_t>(n));
    // Kept because read_packet() sends it again for packets that arrive during the closing period.
    c->close_packet = buf;
    // Queued after the earlier packets, so that the peer gets the data before the close.
    c->pending_out.push_back(Batch{{buf.begin(), buf.end()}, buf.size(), 1, c->remote});
    c->phase = ConnPhase::kClosing;
    c->drain_deadline = three_pto(*c);
  } else {
    // With no close packet written there is nothing to repeat, so the connection goes at once,
    // without a closing period.
    remove(c);
    return;
  }
  c->wake();
  // The writer is what sends the queued batches and later ends the closing period, so it must be
  // woken.
  c->want_tx();
}

// Fills ccerr for the peer and returns the matching reason for our side. The reason takes its code
// from ccerr after that is set, so both sides see the same number.
CloseReason Engine::Impl::liberr_reason(ConnState& c, int rv, ngtcp2_connection_close_error& ccerr) {
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    // A certificate check that failed says more than the general TLS failure text, so its message
    // is preferred.
    std::string why = c.tls && !c.tls->verify_error().empty() ? c.tls->verify_error() : c.tls_failure;
    return CloseReason{CloseReason::Kind::kTransportError, ccerr.error_code, 0, why};
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  return CloseReason{CloseReason::Kind::kTransportError, ccerr.error_code, 0, ngtcp2_strerror(rv)};
}

void Engine::Impl::fail_conn(const std::shared_ptr<ConnState>& c, int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  CloseReason why = liberr_reason(*c, rv, ccerr);
  log::debug(kTarget, "connection failed", {{"conn_id", std::to_string(c->id)}, {"error", why.to_string()}});
  close_conn(c, ccerr, why);
}

// The peer closed: its reason, then the draining period.
void Engine::Impl::peer_closed(const std::shared_ptr<ConnState>& c) {
  ngtcp2_connection_close_error err;
  ngtcp2_conn_get_connection_close_error(c->conn, &err);
  const ngtcp2_connection_close_error* e = &err;
  CloseReason why;
  // The reason comes as pointer and length without a terminator, hence the explicit size.
  std::string text(reinterpret_cast<const char*>(e->reason), e->reasonlen);
  if (e->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    why = {CloseReason::Kind::kApplicationClosed, e->error_code, 0, text};
  } else {
    why = {CloseReason::Kind::kConnectionClosed, e->error_code, e->frame_type, text};
  }
  // If we had already asked to close and were waiting for confirmation, our own reason stands.
  if (!c->reason) c->reason = why;
  // Draining queues no close of its own: the writer only sends what was already pending, waits for
  // the deadline and removes the connection.
  c->phase = ConnPhase::kDraining;
  c->drain_deadline = three_pto(*c);
  c->wake();
  c->want_tx();
}

void Engine::Impl::read_packet(const std::shared_ptr<ConnState>& c, std::span<const std::uint8_t> data, netmon::udp::Ecn ecn,
                 ngtcp2_tstamp ts, const netmon::SocketAddr& from) {
  if (c->phase == ConnPhase::kClosing) {
    // Answer with our close again, so a peer that missed it learns of it.
    if (!c->close_packet.empty()) send_packet(c->remote, c->close_packet);
    return;
  }
  if (c->phase != ConnPhase::kHandshake && c->phase != ConnPhase::kOpen) return;
  // The window also ends by time, so that the old address is not shut out if no validation result
  // comes.
  if (c->validating_from && ts >= c->validating_until) c->validating_from.reset();
  // Passed on, such a packet would reach ngtcp2 with the old address as its source and look like a
  // move back. Only a server drops it; a client's path does not depend on the source address.
  if (c->server && c->validating_from && from == *c->validating_from && !(from == c->remote)) {
    log::trace(kTarget, "packet from the address being left, dropped until the new one is validated",
               {{"conn_id", std::to_string(c->id)}});
    return;
  }
  ngtcp2_pkt_info pi{};
  pi.ecn = static_cast<std::uint8_t>(ecn);
  // A server sees its client at the datagram's source: when that moves (a rebound socket,
  // a NAT's new mapping), ngtcp2 validates the new path and moves the connection onto it. A
  // client's path is the remote's mapped address, whatever real path the socket takes.
  ngtcp2_path path = c->path;
  // A client reads on the path ngtcp2 has now: a restarted path moves its local stand-in,
  // and a failed validation moves it back.
  sockaddr_storage local_now{};
  if (!c->server) {
    const ngtcp2_path* now = ngtcp2_conn_get_path(c->conn);
    // Copied, because the pointer leads into ngtcp2's own state, which reading the packet may
    // change.
    std::memcpy(&local_now, now->local.addr, std::min<std::size_t>(now->local.addrlen, sizeof(local_now)));
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_now);
    path.local.addrlen = now->local.addrlen;
  }
  sockaddr_storage source{};
  // Only a changed source gets its own address storage; otherwise the connection's stored remote
  // serves.
  if (c->server && !(from == c->remote)) {
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&source);
    path.remote.addrlen = from.to_sockaddr(source);
  }
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data.data(), data.size(), ts);
  if (rv == 0) {
    // Recorded only after a read without error, so a packet that ngtcp2 refuses does not change
    // it.
    c->last_source = from;
    // The path is followed before the writer is woken, so that new packets are matched against the
    // path ngtcp2 now uses.
    if (c->server) follow_path(*c);
    c->want_tx();
    // Closes asked for by callbacks run here, when ngtcp2_conn_read_pkt has returned and closing
    // is allowed again.
    run_closing_later(c);
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      peer_closed(c);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      // No close is written: the peer speaks no version we share, so it could not read one.
      c->reason = CloseReason::of(CloseReason::Kind::kVersionMismatch);
      remove(c);
      return;
    case NGTCP2_ERR_CLOSING:
    // The packet is ignored and the connection goes on as it was.
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_DROP_CONN:
      // ngtcp2 asks for the connection to be dropped without a word to the peer, so it is removed
      // and not sent through fail_conn().
      c->reason = CloseReason{CloseReason::Kind::kTransportError, NGTCP2_PROTOCOL_VIOLATION, 0, "connection dropped"};
      remove(c);
      return;
    default:
      fail_conn(c, rv);
  }
}

// The connection's current path as ngtcp2 has it: a validated migration moves it.
void Engine::Impl::follow_path(ConnState& c) {
  const ngtcp2_path* now = ngtcp2_conn_get_path(c.conn);
  if (now->remote.addrlen == c.path.remote.addrlen &&
      std::memcmp(now->remote.addr, c.path.remote.addr, now->remote.addrlen) == 0)
    return;
  auto moved = netmon::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(now->remote.addr),
                                                 static_cast<unsigned>(now->remote.addrlen));
  // An address that cannot be converted leaves the old path in place.
  if (!moved) return;
  log::debug(kTarget, "connection moved", {{"conn_id", std::to_string(c.id)}, {"remote", moved->to_string()}});
  // ngtcp2 gives up a validation after three probe timeouts of at least the initial one.
  c.validating_from = c.remote;
  // In nanoseconds: a probe timeout of 200 ms is raised to 1 s and gives a 3 s window, while 1.5 s
  // gives 4.5 s.
  c.validating_until = now_ts() + 3 * std::max<ngtcp2_tstamp>(ngtcp2_conn_get_pto(c.conn), 1'000'000'000);
  // Overwritten only after validating_from has taken the old address; the other way round, the
  // window would shut out the new one.
  c.remote = *moved;
  c.path.remote.addrlen = c.remote.to_sockaddr(c.remote_ss);
}

// Where ngtcp2 put a packet: the connection's path, or another it probes.
netmon::SocketAddr Engine::Impl::destination(const ConnState& c, const ngtcp2_path& p) {
  // A length of zero means that no path was filled in, so the packet takes the connection's own.
  if (p.remote.addrlen == 0 ||
      (p.remote.addrlen == c.path.remote.addrlen && std::memcmp(p.remote.addr, c.path.remote.addr, p.remote.addrlen) == 0))
    return c.remote;
  auto a = netmon::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(p.remote.addr),
                                             static_cast<unsigned>(p.remote.addrlen));
  return a ? *a : c.remote;
}

// Packets of everything ngtcp2 has to send now, in batches of equal-sized datagrams.
std::vector<Batch> Engine::Impl::write_packets(const std::shared_ptr<ConnState>& c, bool& more) {
  // Taken before the phase is looked at, so a connection that is closing still hands over its last
  // packets, and older batches leave ahead of new ones.
  std::vector<Batch> out = std::move(c->pending_out);
  c->pending_out.clear();
  more = false;
  if (c->phase != ConnPhase::kHandshake && c->phase != ConnPhase::kOpen) return out;
  ngtcp2_tstamp ts = now_ts();
  std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn);
  // With 1200-byte packets, 65000 / 1200 allows 54 in one batch, unless the path takes fewer
  // segments. The next line keeps at least one.
  std::size_t max_segments = std::min<std::size_t>(path->max_transmit_segments(), 65000 / payload);
  max_segments = std::max<std::size_t>(max_segments, 1);
  // Never less than one full packet, or the loop below might not be able to send anything.
  std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(c->conn), payload);
  std::size_t total = 0;
  Batch batch;
  auto flush = [&] {
    if (batch.count > 0) {
      // Room left over after the last packet is not sent.
      batch.data.resize(std::min(batch.data.size(), batch.count * batch.segment));
      out.push_back(std::move(batch));
    }
    batch = Batch{};
  };
  // A packet of `len` bytes for `to`, written at the batch's end.
  auto add_packet = [&](std::size_t len, const netmon::SocketAddr& to) {
    // Packets of 1200, 1200 and 700 bytes become one batch: segment 1200, count 3, data cut to 2 *
    // 1200 + 700 = 3100. The short packet ends it, because the receiver side of segmentation tells
    // datagrams apart by a fixed size.
    total += len;
    if (batch.count == 0) {
      batch.segment = len;
      batch.to = to;
    } else if (len > batch.segment || !(to == batch.to)) {
      // Longer than the batch's datagrams, or for another path: it goes alone, after them.
      const std::uint8_t* at = batch.data.data() + batch.count * batch.segment;
      Batch alone;
      // Copied out before flush(), which cuts the batch back to its counted packets and moves the
      // buffer away.
      alone.data.assign(at, at + len);
      alone.segment = len;
      alone.count = 1;
      alone.to = to;
      flush();
      out.push_back(std::move(alone));
      return;
    }
    ++batch.count;
    if (len < batch.segment) {
      // A shorter datagram ends its batch: only the last one may be short.
      batch.data.resize((batch.count - 1) * batch.segment + len);
      flush();
    } else if (batch.count == max_segments) {
      flush();
    }
  };
  // The connection failed: what is already written (its close included) still goes.
  auto give_up = [&](int code) {
    // This closes the connection, which calls write_packets() again with a batch of its own. That
    // call's packets and the close end up in pending_out, and are taken only after the batch built
    // here, so the order of writing is kept.
    fail_conn(c, code);
    flush();
    for (auto& b : c->pending_out) out.push_back(std::move(b));
    c->pending_out.clear();
  };
  // Streams that cannot go on during this call. Without the set, the loop would pick the same
  // stream again and never end; the next call starts with an empty one and tries them anew.
  std::set<std::int64_t> blocked;
  auto next_stream = c->streams.begin();
  // Datagrams wait for the handshake, since the peer's limit is not used before that.
  bool datagrams_blocked = !c->handshake_done;
  ngtcp2_vec vec[16];
  while (total < quantum) {
    if (batch.count == 0) {
      // Buffers of batches already sent come back through the writer, which saves an allocation
      // for each batch.
      if (batch.data.capacity() == 0 && !c->spare.empty()) {
        batch.data = std::move(c->spare.back());
        c->spare.pop_back();
      }
      // Room for what the quantum lets out, not always for the largest transmit: a
      // handshake's few packets need no 64 KiB.
      batch.data.resize(std::min(max_segments, (quantum - std::min(total, quantum)) / payload + 1) * payload);
    }
    std::uint8_t* dest = batch.data.data() + batch.count * batch.segment;
    // Every packet needs a full payload of room, because its length is known only once it is
    // written. A batch without that room goes out, and the loop starts a new one.
    if (batch.count > 0 && batch.count * batch.segment + payload > batch.data.size()) {
      flush();
      continue;
    }
    // Queued datagrams go first; one that no longer fits the path is dropped. When none can
    // go now (congestion), the stream data below still gets its chance.
    if (!datagrams_blocked && !c->datagrams_out.empty()) {
      auto& d = c->datagrams_out.front();
      auto limit = datagram_limit(*c);
      if (!limit || d.size() > *limit) {
        c->datagrams_out.pop();
        continue;
      }
      ngtcp2_vec dv{d.data(), d.size()};
      // Set by ngtcp2 when the datagram has gone into the packet, which can happen although the
      // packet itself is not finished yet.
      int taken = 0;
      ngtcp2_path_storage dps;
      ngtcp2_path_storage_zero(&dps);
      ngtcp2_pkt_info dpi{};
      auto dn = ngtcp2_conn_writev_datagram(c->conn, &dps.path, &dpi, dest, payload, &taken,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, c->next_datagram_id++, &dv, 1, ts);
      if (taken || dn == NGTCP2_ERR_INVALID_STATE || dn == NGTCP2_ERR_INVALID_ARGUMENT) c->datagrams_out.pop();
      // WRITE_MORE means that the packet still has room. The batch has not advanced, so the next
      // round goes on filling the same packet at the same place, with another datagram or with
      // stream data.
      if (dn == NGTCP2_ERR_WRITE_MORE || dn == NGTCP2_ERR_INVALID_STATE || dn == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      if (dn < 0) {
        give_up(static_cast<int>(dn));
        return out;
      }
      if (dn == 0) {
        // Nothing could be written, so datagrams are left alone for the rest of this call. An
        // untaken one stays at the head of the queue.
        datagrams_blocked = true;
      } else {
        add_packet(static_cast<std::size_t>(dn), destination(*c, dps.path));
        continue;
      }
    }
    // Round-robin over streams with something to send.
    std::shared_ptr<StreamState> stream;
    // One lap at most. The iterator has already moved past the chosen stream, so the next search
    // starts behind it and a busy stream cannot keep the others waiting.
    for (std::size_t tries = 0; tries < c->streams.size() && !stream; ++tries) {
      if (next_stream == c->streams.end()) next_stream = c->streams.begin();
      auto& s = next_stream->second;
      ++next_stream;
      if (s->wants_send() && !blocked.contains(s->id)) stream = s;
    }
    std::size_t nvec = 0;
    std::uint32_t flags = 0;
    // Stream -1 asks for a packet without stream data, which is how acknowledgements, handshake
    // data and other control frames get out when no stream has anything to send.
    std::int64_t sid = -1;
    if (stream) {
      sid = stream->id;
      nvec = stream->unsent(vec, 16);
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t covered = stream->sent;
      for (std::size_t i = 0; i < nvec; ++i) covered += vec[i].len;
      // The end may be announced only if these pieces reach it. With 1000 of 5000 bytes sent,
      // pieces of 4000 set the flag; if the 16 slots hold only 3000, it waits for a later round.
      if (stream->fin_requested && covered == stream->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, dest, payload, &accepted, flags, sid, vec, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // This result comes only when the MORE flag was given, which needs a stream, so the
        // pointer is not null here.
        stream->sent += static_cast<std::uint64_t>(accepted);
        // ngtcp2 may take less than it was offered. The end counts as sent only when every written
        // byte was accepted, or the rest would be lost.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->written) stream->fin_sent = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The error concerns one stream and not the connection, so the others still get their
        // turn.
        if (stream) blocked.insert(stream->id);
        continue;
      }
      give_up(static_cast<int>(n));
      return out;
    }
    // A value of -1 means that the packet went out without this stream's frame. Zero is valid: a
    // frame that only carries the end of the stream.
    if (stream && accepted >= 0) {
      stream->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->written) stream->fin_sent = true;
    }
    // Nothing is left to send, or congestion control allows no more for now.
    if (n == 0) break;
    add_packet(static_cast<std::size_t>(n), destination(*c, ps.path));
  }
  flush();
  // No pacing before the handshake completes: the rate then comes from the initial RTT
  // guess (333 ms), and the Initial alone would hold our next flight back by about 25 ms,
  // however short the real round trip. The handshake's few packets fit the first window.
  if (c->handshake_done) ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
  // The quantum ran out before the data did, so the writer should come back without sleeping.
  more = total >= quantum;
  c->flush_wake();
  return out;
}

Task<void> Engine::Impl::writer(std::shared_ptr<ConnState> c) {
  // The connection's one timer runs on the writer's strand of the endpoint's runtime, as
  // all its tasks do: only there may others cancel it.
  auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard hold(c->lock);
    c->writer_timer = std::make_unique<asio::steady_timer>(executor);
  }
  bool held = false;
  {
    std::lock_guard hold(c->inbox_lock);
    c->strand = executor;
    // Looked at under the lock that also publishes the strand, so packets queued before the writer
    // was running are not left lying. They are drained after the lock is released.
    held = !c->inbox.empty();
  }
  if (held) drain(c);
  std::vector<Batch> out;
  for (;;) {
    std::uint64_t seen = 0;
    ngtcp2_tstamp expiry = UINT64_MAX;
    bool more = false;
    bool done = false;
    {
      std::lock_guard hold(c->lock);
      // The sends of the last round are over, so their buffers can be reused. At most four are
      // kept, which bounds the memory an idle connection holds.
      for (auto& b : out)
        if (c->spare.size() < 4) c->spare.push_back(std::move(b.data));
      out.clear();
      if (c->phase == ConnPhase::kClosed) {
        done = true;
      } else {
        ngtcp2_tstamp now = now_ts();
        if (c->phase == ConnPhase::kClosing || c->phase == ConnPhase::kDraining) {
          // No new packets are written in these phases; only what the close left behind goes out.
          out = std::move(c->pending_out);
          c->pending_out.clear();
          if (now >= c->drain_deadline) {
            remove(c);
          } else {
            expiry = c->drain_deadline;
          }
        } else {
          // Timers are handled before writing, because an expired one can make ngtcp2 want to
          // send, and write_packets() below picks that up.
          if (ngtcp2_conn_get_expiry(c->conn) <= now) {
            int rv = ngtcp2_conn_handle_expiry(c->conn, now);
            // An idle or unanswered connection is removed without a close packet and reported as
            // timed out.
            if (rv == NGTCP2_ERR_IDLE_CLOSE) {
              c->reason = CloseReason::of(CloseReason::Kind::kTimedOut);
              remove(c);
            } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
              c->reason = CloseReason::of(CloseReason::Kind::kTimedOut);
              remove(c);
            } else if (rv != 0) {
              fail_conn(c, rv);
            }
          }
          // The phase is looked at again because the expiry may have closed or removed the
          // connection.
          if (c->phase == ConnPhase::kHandshake || c->phase == ConnPhase::kOpen) {
            out = write_packets(c, more);
            // Read after writing, since sending packets moves ngtcp2's timers.
            expiry = ngtcp2_conn_get_expiry(c->conn);
          } else {
            for (auto& b : c->pending_out) out.push_back(std::move(b));
            c->pending_out.clear();
            if (c->phase != ConnPhase::kClosed) expiry = c->drain_deadline;
          }
        }
        // Taken while the lock is still held, so that work arriving during the sends below shows
        // as a changed number before the writer goes to sleep.
        seen = c->tx_epoch;
      }
      c->flush_wake();
    }
    // Sent without the lock, because a send may suspend and the connection must stay usable
    // meanwhile. The segment size is given only when a batch holds more than one datagram.
    for (auto& b : out) {
      netmon::udp::Transmit t{b.to, b.data, b.count > 1 ? std::optional<std::size_t>(b.segment) : std::nullopt,
                              netmon::udp::Ecn::kNotEct, std::nullopt};
      co_await path->send(t);
    }
    if (done) co_return;
    if (more) {
      // Goes to the back of the queue, so that reads and other work on the strand get in between
      // two bursts.
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    {
      std::lock_guard hold(c->lock);
      // The check, the arming of the timer and the sleeping mark happen under one lock. A request
      // to send therefore either is seen here or finds the writer marked as sleeping with its
      // timer set.
      if (c->tx_epoch != seen || c->phase == ConnPhase::kClosed) continue;
      if (expiry == UINT64_MAX) {
        // Without a deadline the writer sleeps until it is cancelled.
        c->writer_timer->expires_at(asio::steady_timer::time_point::max());
      } else {
        ngtcp2_tstamp now = now_ts();
        // The deadline passed while packets were being sent, so it is handled now.
        if (expiry <= now) continue;
        c->writer_timer->expires_after(std::chrono::nanoseconds(expiry - now));
      }
      c->writer_sleeping = true;
    }
    // Ends at the deadline, or early when want_tx cancels it.
    (void)co_await c->writer_timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard hold(c->lock);
      c->writer_sleeping = false;
    }
    // Cancelling the timer only wakes the loop; cancelling the coroutine itself ends it here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

ConnState& Engine::Impl::of(void* user_data) { return *static_cast<ConnState*>(user_data); }

int Engine::Impl::handshake_completed(ngtcp2_conn*, void* user_data) {
  ConnState& c = of(user_data);
  c.handshake_done = true;
  c.phase = ConnPhase::kOpen;
  // The flag makes sure that a connection leaves the count of running handshakes once. The
  // counters belong to the engine and need its lock.
  if (c.counted_handshaking) {
    c.counted_handshaking = false;
    std::lock_guard hold(c.impl->lock);
    --c.impl->handshaking;
    c.impl->uncount_address(std::exchange(c.counted_ip, {}));
  }
  // Both are for a later connection of this client: a ticket to resume the session, and a token
  // tied to the address it has now. If no token can be made, the connection goes on without one.
  if (c.server) {
    c.tls->send_ticket();
    std::uint8_t token[NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN];
    auto n = ngtcp2_crypto_generate_regular_token(token, c.impl->token_secret.data(), c.impl->token_secret.size(),
                                                  c.path.remote.addr, c.path.remote.addrlen, now_ts());
    if (n > 0) ngtcp2_conn_submit_new_token(c.conn, token, static_cast<std::size_t>(n));
  }
  c.wake_later();
  return 0;
}

int Engine::Impl::recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
  ConnState& c = of(user_data);
  // A datagram larger than the whole queue is dropped. The result is still 0, as any other value
  // would make ngtcp2 fail the connection.
  if (len > c.datagrams_in.capacity) return 0;
  c.datagrams_in.push({data, len});
  c.wake_later();
  return 0;
}

int Engine::Impl::path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result,
                                  void* user_data) {
  // Success and failure both end the window, so the result is not looked at.
  of(user_data).validating_from.reset();
  return 0;
}

int Engine::Impl::handshake_confirmed(ngtcp2_conn*, void* user_data) {
  ConnState& c = of(user_data);
  c.confirmed = true;
  if (c.deferred_close) {
    auto [code, reason] = *c.deferred_close;
    c.deferred_close.reset();
    // After the packet being read: closing inside ngtcp2's own callback is not allowed.
    c.closing_later.emplace_back(code, std::move(reason));
  }
  c.wake_later();
  return 0;
}

void Engine::Impl::run_closing_later(const std::shared_ptr<ConnState>& c) {
  // The list is emptied before anything is closed, so each entry runs once.
  auto todo = std::move(c->closing_later);
  c->closing_later.clear();
  for (auto& [code, reason] : todo) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    auto why = c->reason.value_or(CloseReason::of(CloseReason::Kind::kLocallyClosed));
    // Cleared so that close_conn() records it anew. If sending the waiting packets fails the
    // connection first, that failure becomes the reason instead.
    c->reason.reset();
    close_conn(c, ccerr, why);
  }
}

namespace {

void release_handle(ConnState* c) {
  std::lock_guard hold(c->lock);
  // Counts groups of handles and not copies: the copies of one QuicConnection share a single
  // count.
  if (--c->handles > 0) return;
  // Nobody can use the connection any more: close it like an application would.
  if (c->is_live()) {
    // close_conn() needs a shared pointer to the state. If none can be had, the state is already
    // going away and nothing is left to close.
    auto self = c->weak_self.lock();
    if (!self) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    c->impl->close_conn(self, ccerr, CloseReason::of(CloseReason::Kind::kLocallyClosed));
  }
}

}  // namespace

QuicConnection::QuicConnection(std::shared_ptr<ConnState> c) {
  {
    std::lock_guard hold(c->lock);
    // One for each handle made from the state; release_handle() takes it back. Two handles made
    // separately give 2, while copying one leaves it at 1.
    ++c->handles;
  }
  // The handle's own count: the last copy gone closes the connection.
  auto counter = std::shared_ptr<ConnState>(c.get(), [keep = c](ConnState* p) { release_handle(p); });
  // Shares the counter's ownership and points at the state. The counter's deleter holds the real
  // pointer, so the state outlives every handle and the close can still run on it.
  conn_ = std::shared_ptr<ConnState>(counter, c.get());
}

Task<std::expected<void, CloseReason>> QuicConnection::handshake() const {
  // The waiting coroutine holds a copy of the handle, so the connection is not closed under it
  // when the caller lets go of its own. The other waiting calls do the same.
  auto c = conn_;
  auto ready = [c]() -> std::optional<std::expected<void, CloseReason>> {
    if (c->handshake_done && c->is_live()) return std::expected<void, CloseReason>{};
    // A connection that ended during the handshake gives its reason, so the wait does not hang on
    // a handshake that cannot finish.
    if (!c->is_live()) return std::unexpected(c->reason.value_or(CloseReason{}));
    return std::nullopt;
  };
  co_return co_await wait_until(c, ready);
}

Task<std::expected<std::pair<SendStream, RecvStream>, CloseReason>> QuicConnection::open_bi() const {
  auto c = conn_;
  using R = std::expected<std::pair<SendStream, RecvStream>, CloseReason>;
  auto ready = [c]() -> std::optional<R> {
    if (!c->is_live()) return R(std::unexpected(c->reason.value_or(CloseReason{})));
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
    // The peer's stream limit is used up. No value keeps the caller waiting, and the stream is
    // tried again on a later check.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
    if (rv != 0) return R(std::unexpected(CloseReason{CloseReason::Kind::kTransportError, 0, 0, ngtcp2_strerror(rv)}));
    auto s = c->stream(id);
    return R(std::make_pair(SendStream(c, s), RecvStream(c, s)));
  };
  co_return co_await wait_until(c, ready);
}

Task<std::expected<std::pair<SendStream, RecvStream>, CloseReason>> QuicConnection::accept_bi() const {
  auto c = conn_;
  using R = std::expected<std::pair<SendStream, RecvStream>, CloseReason>;
  auto ready = [c]() -> std::optional<R> {
    // Looked at before the connection's state, so streams that arrived before a close are still
    // handed out.
    if (!c->incoming_bidi.empty()) {
      auto id = c->incoming_bidi.front();
      c->incoming_bidi.pop_front();
      auto s = c->stream(id);
      return R(std::make_pair(SendStream(c, s), RecvStream(c, s)));
    }
    if (!c->is_live()) return R(std::unexpected(c->reason.value_or(CloseReason{})));
    return std::nullopt;
  };
  co_return co_await wait_until(c, ready);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) const {
  auto& m = *conn_->impl;
  std::lock_guard hold(conn_->lock);
  // Closing twice is harmless: the later call changes nothing.
  if (!conn_->is_live()) return;
  auto self = conn_->weak_self.lock();
  if (!self) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  m.close_conn(self, ccerr, CloseReason::of(CloseReason::Kind::kLocallyClosed));
}

Task<CloseReason> QuicConnection::closed() const {
  auto c = conn_;
  auto ready = [c]() -> std::optional<CloseReason> {
    if (!c->is_live()) return c->reason.value_or(CloseReason{});
    return std::nullopt;
  };
  co_return co_await wait_until(c, ready);
}

std::optional<CloseReason> QuicConnection::close_reason() const {
  std::lock_guard hold(conn_->lock);
  if (conn_->is_live()) return std::nullopt;
  return conn_->reason;
}

std::expected<void, SendDatagramError> QuicConnection::send_datagram(std::span<const std::uint8_t> data) const {
  using K = SendDatagramError::Kind;
  ConnState& c = *conn_;
  std::lock_guard hold(c.lock);
  if (!c.is_live()) return std::unexpected(SendDatagramError{K::kConnectionLost, c.reason.value_or(CloseReason{})});
  // A queue without capacity is how datagrams are turned off on our side.
  if (c.datagrams_out.capacity == 0) return std::unexpected(SendDatagramError{K::kDisabled, {}});
  auto limit = Engine::Impl::datagram_limit(c);
  // There is no limit before the handshake is done either, so callers should wait for the
  // handshake before they rely on this answer.
  if (!limit) return std::unexpected(SendDatagramError{K::kUnsupportedByPeer, {}});
  // Too large for the path or for our own queue. The path can shrink after this, which is why
  // write_packets() checks the size once more.
  if (data.size() > *limit || data.size() > c.datagrams_out.capacity) return std::unexpected(SendDatagramError{K::kTooLarge, {}});
  c.datagrams_out.push(data);
  c.want_tx();
  return {};
}

Task<std::expected<std::vector<std::uint8_t>, CloseReason>> QuicConnection::read_datagram() const {
  auto c = conn_;
  using R = std::expected<std::vector<std::uint8_t>, CloseReason>;
  auto ready = [c]() -> std::optional<R> {
    // Datagrams already received are delivered first, and the close is reported once the queue is
    // empty.
    if (!c->datagrams_in.empty()) return R(c->datagrams_in.pop());
    if (!c->is_live()) return R(std::unexpected(c->reason.value_or(CloseReason{})));
    return std::nullopt;
  };
  co_return co_await wait_until(c, ready);
}

void QuicConnection::keep_alive(std::chrono::milliseconds idle) const {
  ConnState& c = *conn_;
  std::lock_guard hold(c.lock);
  if (!c.conn || !c.is_live()) return;
  // A negative time becomes 0; cast to the unsigned duration as it is, it would turn into an
  // enormous one.
  const auto ms = std::max<std::int64_t>(idle.count(), 0);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, static_cast<ngtcp2_duration>(ms) * NGTCP2_MILLISECONDS);
  // The writer sleeps until ngtcp2's next expiry, which the keep-alive has just moved.
  c.want_tx();
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  std::lock_guard hold(conn_->lock);
  return Engine::Impl::datagram_limit(*conn_);
}

std::uint64_t QuicConnection::stable_id() const { return conn_->id; }
bool QuicConnection::is_server() const { return conn_->server; }
netmon::SocketAddr QuicConnection::remote_address() const { return conn_->remote; }
std::weak_ptr<ConnState> QuicConnection::weak_state() const { return conn_->weak_self; }

netmon::SocketAddr QuicConnection::current_remote() const {
  // The lock is needed because a server's remote address changes when its client moves.
  std::lock_guard hold(conn_->lock);
  return conn_->remote;
}

bool QuicConnection::restart_path() const {
  ConnState& c = *conn_;
  std::lock_guard hold(c.lock);
  // Only a live client with a confirmed handshake may do this; a server follows its client's moves
  // instead.
  if (c.server || !c.conn || !c.is_live() || !c.confirmed) {
    log::debug(kTarget, "path restart refused", {{"conn_id", std::to_string(c.id)}, {"error", c.confirmed ? "not a live client" : "handshake not confirmed"}});
    return false;
  }
  netmon::SocketAddr local = c.local;
  // The socket stays as it is. The port is only a label that makes ngtcp2 see a different path:
  // 50000 becomes 50001, and 65535 wraps to 1 so that it does not become 0.
  local.port = static_cast<std::uint16_t>(local.port == 65535 ? 1 : local.port + 1);
  sockaddr_storage ss{};
  socklen_t len = local.to_sockaddr(ss);
  ngtcp2_path path = c.path;
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ss);
  path.local.addrlen = len;
  int rv = ngtcp2_conn_initiate_immediate_migration(c.conn, &path, now_ts());
  // All changes so far were made to copies, so a refusal leaves the connection on its old path.
  if (rv != 0) {
    log::debug(kTarget, "path restart refused", {{"conn_id", std::to_string(c.id)}, {"error", ngtcp2_strerror(rv)}});
    return false;
  }
  // ngtcp2 copied the path; received packets are read on it from now on.
  c.local = local;
  c.local_ss = ss;
  c.path.local.addrlen = len;
  log::debug(kTarget, "path restarted", {{"conn_id", std::to_string(c.id)}});
  c.want_tx();
  return true;
}

std::optional<netmon::SocketAddr> QuicConnection::last_source() const {
  std::lock_guard hold(conn_->lock);
  return conn_->last_source;
}
// The pointer belongs to the connection and is good only while the connection's state is held.
const tls::QuicSession* QuicConnection::tls() const { return conn_->tls.get(); }
std::string QuicConnection::server_name() const { return conn_->server_name; }

void QuicConnection::set_on_closed(std::function<void(const CloseReason&)> f) const {
  std::unique_lock hold(conn_->lock);
  if (conn_->phase == ConnPhase::kClosed) {
    auto reason = conn_->reason.value_or(CloseReason{});
    // Released before the call, so that the callback may use the connection without blocking on
    // its own lock.
    hold.unlock();
    f(reason);
    return;
  }
  // Kept for the final removal, replacing any callback set before. A connection that is still
  // closing or draining also ends up here.
  conn_->on_closed = std::move(f);
}

ConnStats QuicConnection::stats() const {
  std::lock_guard hold(conn_->lock);
  ConnStats out;
  // Without an ngtcp2 connection there is nothing to ask, and the defaults are returned.
  if (!conn_->conn) return out;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_->conn, &st);
  out.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  out.lost = 0;
  return out;
}

}  // namespace yw::peer::quic
