// streams.cpp: a connection's streams: the send side's fixed chunks kept until acknowledged,
// the receive side's pieces, the windows opened as the application reads, and ngtcp2's
// stream callbacks.
#include "peer/quic/stream.hpp"

#include <fmt/format.h>

#include "peer/quic/internal/state.hpp"

namespace yw::peer::quic {

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::kConnectionLost: return "connection lost: " + connection.to_string();
    case Kind::kReset: return fmt::format("stream reset by peer: error {}", code);
    case Kind::kStopped: return fmt::format("sending stopped by peer: error {}", code);
    case Kind::kClosedStream: return "closed stream";
  }
  return "closed stream";
}

// Stored bytes leave both flow-control windows as they are until RecvStream::read takes them, so a
// slow reader holds the peer back. Once reading was stopped nothing will take the bytes, so their
// room is given back here at once.
int Engine::Impl::recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* user_data, void*) {
  ConnState& c = of(user_data);
  StreamState* s = c.stream(id).get();
  if (!s->read_stopped) {
    if (len > 0) s->push_received(data, len);
  } else {
    ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
    ngtcp2_conn_extend_max_offset(c.conn, len);
  }
  // The end may come with data or alone with len 0. It is noted after the bytes are stored, and
  // read() hands out stored bytes before it reports the end.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c.wake_later();
  return 0;
}

int Engine::Impl::acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                    void* user_data, void*) {
  ConnState& c = of(user_data);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  it->second->ack(offset, len);
  // Completes finish(): the end went out and acknowledgements reach everything written. On an
  // empty stream both counts are 0, so the comparison holds at once and fin_sent decides.
  if (it->second->fin_sent && it->second->acked >= it->second->written) it->second->fin_acked = true;
  c.wake_later();
  return 0;
}

int Engine::Impl::stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  ConnState& c = of(user_data);
  c.stream(id);
  if (ngtcp2_is_bidi_stream(id)) c.incoming_bidi.push_back(id);
  c.wake_later();
  return 0;
}

int Engine::Impl::stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  ConnState& c = of(user_data);
  auto it = c.streams.find(id);
  if (it != c.streams.end()) {
    it->second->closed = true;
    // With all bytes and the end sent, the close itself counts as the acknowledgement, otherwise
    // finish() could wait on a stream that gets no more callbacks.
    if (it->second->sent >= it->second->written && it->second->fin_sent) it->second->fin_acked = true;
    // The close's code is a reset only for a reader that has seen neither the end nor an earlier
    // reset code, so a complete stream does not turn into a failure.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !it->second->fin_received && !it->second->reset_code)
      it->second->reset_code = code;
    // The flags above are set before the entry goes: SendStream and RecvStream read them through
    // their own stream_, while later callbacks no longer find the id.
    c.streams.erase(it);
  }
  // The peer gets one new stream of the same kind for each of its streams that closes; without
  // this it would run out of streams to open.
  if (!ngtcp2_conn_is_local_stream(c.conn, id)) {
    if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
    else ngtcp2_conn_extend_max_streams_uni(c.conn, 1);
  }
  c.wake_later();
  return 0;
}

int Engine::Impl::stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  ConnState& c = of(user_data);
  auto it = c.streams.find(id);
  if (it != c.streams.end()) it->second->reset_code = code;
  c.wake_later();
  return 0;
}

int Engine::Impl::stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  ConnState& c = of(user_data);
  auto it = c.streams.find(id);
  if (it != c.streams.end()) it->second->stopped = code;
  c.wake_later();
  return 0;
}

int Engine::Impl::extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  of(user_data).wake_later();
  return 0;
}

int Engine::Impl::extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  of(user_data).want_tx();
  return 0;
}

// Bytes go into fixed chunks, the first of which starts at stream offset base. With base 0, one
// chunk and written = kChunk - 10, appending 30 bytes puts 10 in that chunk and 20 in a new one.
void StreamState::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::uint64_t end = base + chunks.size() * kChunk;
    if (written == end) {
      if (spare_chunks.empty()) {
        chunks.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunk));
      } else {
        chunks.push_back(std::move(spare_chunks.back()));
        spare_chunks.pop_back();
      }
    }
    std::size_t at = static_cast<std::size_t>((written - base) % kChunk);
    std::size_t room = kChunk - at;
    std::size_t n = std::min(room, data.size());
    std::memcpy(chunks.back().get() + at, data.data(), n);
    written += n;
    data = data.subspan(n);
  }
}

// The unsent bytes as vectors, at most `max` of them.
std::size_t StreamState::unsent(ngtcp2_vec* vec, std::size_t max) const {
  std::size_t n = 0;
  std::uint64_t at = sent;
  while (at < written && n < max) {
    std::size_t index = static_cast<std::size_t>((at - base) / kChunk);
    std::size_t off = static_cast<std::size_t>((at - base) % kChunk);
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - off, written - at));
    // The vector points into the chunk, not at a copy. The bytes must stay in place until
    // acknowledged because a lost packet is sent again from them; ack() is what lets the chunk go.
    vec[n].base = chunks[index].get() + off;
    vec[n].len = len;
    at += len;
    ++n;
  }
  return n;
}

void StreamState::ack(std::uint64_t offset, std::uint64_t len) {
  acked = std::max(acked, offset + len);
  // Chunks go whole. With base 0 and acked = kChunk + 1, the first is released and base becomes
  // kChunk; the second stays, since 2 * kChunk is beyond acked. Up to four released chunks are
  // kept for append() to use again.
  while (!chunks.empty() && base + kChunk <= acked) {
    if (spare_chunks.size() < 4) spare_chunks.push_back(std::move(chunks.front()));
    chunks.pop_front();
    base += kChunk;
  }
}

// Fills the last piece up to kChunk before starting another, so many small frames share a piece. A
// spare piece is cleared but keeps its capacity, which saves an allocation.
void StreamState::push_received(const std::uint8_t* data, std::size_t len) {
  received_bytes += len;
  while (len > 0) {
    if (received.empty() || received.back().size() == kChunk) {
      if (spare_pieces.empty()) {
        received.emplace_back().reserve(kChunk);
      } else {
        received.push_back(std::move(spare_pieces.back()));
        spare_pieces.pop_back();
        received.back().clear();
      }
    }
    auto& piece = received.back();
    std::size_t n = std::min(len, kChunk - piece.size());
    piece.insert(piece.end(), data, data + n);
    data += n;
    len -= n;
  }
}

// Up to `out.size()` bytes from the front.
std::size_t StreamState::take_received(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size() && !received.empty()) {
    auto& piece = received.front();
    // received_head counts the bytes already taken from the front piece, so a short read leaves
    // the rest in place. With 100 bytes in the piece and the head at 60, a 64-byte buffer gets 40
    // here and the rest from the next piece.
    std::size_t take = std::min(out.size() - n, piece.size() - received_head);
    std::memcpy(out.data() + n, piece.data() + received_head, take);
    n += take;
    received_head += take;
    if (received_head == piece.size()) {
      if (spare_pieces.size() < 4) spare_pieces.push_back(std::move(piece));
      received.pop_front();
      received_head = 0;
    }
  }
  received_bytes -= n;
  return n;
}

// An end still to be sent counts as work even with no bytes left. A reset or a stop from the peer
// ends all sending, whatever is still unsent.
bool StreamState::wants_send() const { return !write_reset && !stopped && (sent < written || (fin_requested && !fin_sent)); }

std::int64_t SendStream::id() const { return stream_->id; }
std::int64_t RecvStream::id() const { return stream_->id; }

std::uint64_t SendStream::queued() const {
  std::lock_guard hold(conn_->lock);
  return stream_->written;
}

std::uint64_t SendStream::acknowledged() const {
  std::lock_guard hold(conn_->lock);
  return stream_->acked;
}

namespace {
StreamError lost(const ConnState& c) {
  return StreamError{StreamError::Kind::kConnectionLost, 0, c.reason.value_or(CloseReason{})};
}
bool closed_cleanly_by_peer(const ConnState& c) {
  return c.reason && c.reason->kind == CloseReason::Kind::kApplicationClosed && c.reason->code == 0;
}
}  // namespace

// Takes as much as the send buffer has room for, then waits for acknowledgements to make more.
// With 100 bytes of room and 300 to write, 100 are appended and 200 wait. On an error, bytes
// appended in earlier turns stay queued.
Task<std::expected<void, StreamError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto c = conn_;
  auto s = stream_;
  using R = std::expected<void, StreamError>;
  while (!data.empty()) {
    auto ready = [&]() -> std::optional<R> {
      if (!c->is_live()) return R(std::unexpected(lost(*c)));
      if (s->stopped) return R(std::unexpected(StreamError::of(StreamError::Kind::kStopped, *s->stopped)));
      if (s->fin_requested || s->write_reset || s->closed) return R(std::unexpected(StreamError::of(StreamError::Kind::kClosedStream)));
      std::uint64_t held = s->written - s->acked;
      if (held >= kStreamSendBuffer) return std::nullopt;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamSendBuffer - held, data.size()));
      s->append(data.first(n));
      data = data.subspan(n);
      c->want_tx();
      return R{};
    };
    auto r = co_await wait_until(c, ready);
    if (!r) co_return r;
  }
  co_return R{};
}

// May be called again: the end is requested once, and each call waits for its acknowledgement. The
// acknowledgement is tested first, so a stop or a lost connection after it does not spoil a
// finished stream.
Task<std::expected<void, StreamError>> SendStream::finish() {
  auto c = conn_;
  auto s = stream_;
  using R = std::expected<void, StreamError>;
  {
    std::lock_guard hold(c->lock);
    if (!s->fin_requested) {
      s->fin_requested = true;
      c->want_tx();
    }
  }
  auto ready = [&]() -> std::optional<R> {
    if (s->fin_acked) return R{};
    if (s->stopped) return R(std::unexpected(StreamError::of(StreamError::Kind::kStopped, *s->stopped)));
    // A peer that closes cleanly (application code 0) after the whole stream and its end went
    // out has ended the exchange: its close carries no acknowledgement of what it last read.
    if (!c->is_live() && s->fin_sent && closed_cleanly_by_peer(*c)) return R{};
    if (!c->is_live()) return R(std::unexpected(lost(*c)));
    return std::nullopt;
  };
  co_return co_await wait_until(c, ready);
}

// Does nothing on a dead connection or a second call, so the first code stands. Setting
// write_reset also makes wants_send() false and write_all() fail.
void SendStream::reset(std::uint64_t code) {
  std::lock_guard hold(conn_->lock);
  if (!conn_->is_live() || stream_->write_reset) return;
  stream_->write_reset = true;
  ngtcp2_conn_shutdown_stream_write(conn_->conn, stream_->id, code);
  conn_->flush_wake();
  conn_->want_tx();
}

Task<std::expected<std::size_t, StreamError>> RecvStream::read(std::span<std::uint8_t> buffer) {
  auto c = conn_;
  auto s = stream_;
  using R = std::expected<std::size_t, StreamError>;
  auto ready = [&]() -> std::optional<R> {
    // The order matters: stored bytes come before a reset, the end or a lost connection, so what
    // arrived is still readable after any of them. The end is tested before the connection, so a
    // fully received stream ends with 0 rather than an error.
    if (s->received_bytes > 0) {
      std::size_t n = s->take_received(buffer);
      // Reading is what opens the windows again.
      if (c->conn && c->is_live()) {
        ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, n);
        ngtcp2_conn_extend_max_offset(c->conn, n);
        c->want_tx();
      }
      return R(n);
    }
    if (s->reset_code) return R(std::unexpected(StreamError::of(StreamError::Kind::kReset, *s->reset_code)));
    if (s->fin_received) return R(std::size_t{0});
    if (!c->is_live()) return R(std::unexpected(lost(*c)));
    if (s->closed) return R(std::size_t{0});
    return std::nullopt;
  };
  co_return co_await wait_until(c, ready);
}

Task<std::expected<std::vector<std::uint8_t>, StreamError>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    // The limit is tested before the piece is added, so out never exceeds it; exactly limit bytes
    // are accepted. Past it the peer is told to stop and the collected bytes are discarded.
    if (out.size() + *n > limit) {
      stop(0);
      co_return std::unexpected(StreamError::of(StreamError::Kind::kClosedStream));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

void RecvStream::stop(std::uint64_t code) {
  std::lock_guard hold(conn_->lock);
  if (!conn_->is_live() || stream_->read_stopped) return;
  stream_->read_stopped = true;
  // The count is taken before the buffers are cleared. These bytes still occupy the window that
  // all streams of the connection share, and no read will return that room, so it is given back
  // below.
  std::size_t dropped = stream_->received_bytes;
  stream_->received.clear();
  stream_->spare_pieces.clear();
  stream_->received_head = 0;
  stream_->received_bytes = 0;
  ngtcp2_conn_shutdown_stream_read(conn_->conn, stream_->id, code);
  ngtcp2_conn_extend_max_offset(conn_->conn, dropped);
  conn_->flush_wake();
  conn_->want_tx();
}

}  // namespace yw::peer::quic
