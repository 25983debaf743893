#include "peer/quic/engine.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/watchable.hpp"
#include "peer/quic/mem_pool.hpp"
#include "peer/tls/reset_key.hpp"
#include "peer/runtime.hpp"
#include "peer/socket/socket.hpp"

namespace yw::peer::quic {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "yw_peer::quic";
constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kChunk = 64 * 1024;
// Unacknowledged and unsent bytes one stream may hold before its writer waits.
constexpr std::uint64_t kStreamSendBuffer = 4 * 1024 * 1024;
// The connection-level receive window: finite, so one peer cannot make us buffer without end.
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::size_t kMaxBufferedPerAttempt = 8;
constexpr std::size_t kMaxInbox = 1024;
constexpr std::uint64_t kMaxDatagramFrame = 65535;
constexpr std::size_t kTokenNames = 256;
constexpr std::size_t kTokensPerName = 2;
constexpr auto kRetryTokenLife = std::chrono::seconds(10);
constexpr auto kRegularTokenLife = std::chrono::hours(1);
// Packets that answer no connection of ours (stateless resets, version negotiation, Retry,
// refusals) and a closing connection's repeated close wait in one bounded queue, sent by one
// task at a bounded rate: a flood of stray packets costs neither tasks nor memory without end.
constexpr std::size_t kControlQueue = 256;
constexpr double kControlPerSecond = 1000;
constexpr double kControlBurst = 100;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }
std::string_view cid_view(const std::uint8_t* data, std::size_t len) { return {reinterpret_cast<const char*>(data), len}; }

// Ids are 16 bytes, one past the short-string size: looked up as views, every datagram's
// lookup would otherwise allocate.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
template <class T>
using CidMap = std::unordered_map<std::string, T, CidHash, std::equal_to<>>;

// Connection ids and ngtcp2's draws, many per connection: from GnuTLS's generator in this
// process (seeded by the kernel, reseeded on its own) instead of a system call each.
void quic_random(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) random_bytes(std::span<std::uint8_t>(dest, len));
}

ngtcp2_cid random_cid() {
  ngtcp2_cid c{};
  c.datalen = kCidLen;
  quic_random(c.data, kCidLen);
  return c;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { quic_random(dest, len); }

// ngtcp2's own allocations, from a pool per engine: a new connection makes many of them, and
// glibc served them from its bins slowly. ngtcp2 keeps the pointer, so each connection holds
// the pool too, which outlives all of them.
constexpr std::size_t kPoolCache = 8 * 1024 * 1024;
struct QuicMem {
  MemPool pool{kPoolCache};
  ngtcp2_mem mem{this,
                 [](std::size_t n, void* u) { return static_cast<QuicMem*>(u)->pool.allocate(n); },
                 [](void* p, void* u) { static_cast<QuicMem*>(u)->pool.release(p); },
                 [](std::size_t c, std::size_t n, void* u) { return static_cast<QuicMem*>(u)->pool.allocate_zeroed(c, n); },
                 [](void* p, std::size_t n, void* u) { return static_cast<QuicMem*>(u)->pool.reallocate(p, n); }};
};

// Packet buffers are written by ngtcp2 before they are read: no need to zero them first.
template <class T>
struct NoInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInit<U>;
  };
  NoInit() = default;
  template <class U>
  NoInit(const NoInit<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

struct Batch {
  std::vector<std::uint8_t, NoInit<std::uint8_t>> data;
  std::size_t segment = 0;
  std::size_t count = 0;
  netmon::SocketAddr to;
};

std::string transport_error_text(std::uint64_t code) {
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

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::kConnectionLost: return "connection lost: " + connection.to_string();
    case Kind::kReset: return fmt::format("stream reset by peer: error {}", code);
    case Kind::kStopped: return fmt::format("sending stopped by peer: error {}", code);
    case Kind::kClosedStream: return "closed stream";
  }
  return "closed stream";
}

// Stream data stays in place until acknowledged: ngtcp2 keeps pointers to it for
// retransmission, so it lives in fixed chunks that never move.
struct StreamState {
  std::int64_t id = 0;
  std::deque<std::unique_ptr<std::uint8_t[]>> chunks;
  // Acknowledged chunks kept for new data: freeing and taking 64 KiB blocks at this rate makes
  // the allocator hand memory back to the system and fetch it again.
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_chunks;
  std::uint64_t base = 0;     // offset of the first chunk's first byte
  std::uint64_t written = 0;  // bytes the application queued
  std::uint64_t sent = 0;     // bytes handed to ngtcp2
  std::uint64_t acked = 0;
  bool fin_requested = false, fin_sent = false, fin_acked = false;
  std::optional<std::uint64_t> stopped;  // STOP_SENDING from the peer
  bool write_reset = false;

  // Received bytes in order, in pieces of up to kChunk filled as packets come; the first piece
  // may be partly read. An emptied piece is kept for the next, so packets cost no allocation.
  std::deque<std::vector<std::uint8_t>> received;
  std::vector<std::vector<std::uint8_t>> spare_pieces;
  std::size_t received_head = 0;
  std::size_t received_bytes = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  bool read_stopped = false;
  bool closed = false;

  void append(std::span<const std::uint8_t> data) {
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
  std::size_t unsent(ngtcp2_vec* vec, std::size_t max) const {
    std::size_t n = 0;
    std::uint64_t at = sent;
    while (at < written && n < max) {
      std::size_t index = static_cast<std::size_t>((at - base) / kChunk);
      std::size_t off = static_cast<std::size_t>((at - base) % kChunk);
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - off, written - at));
      vec[n].base = chunks[index].get() + off;
      vec[n].len = len;
      at += len;
      ++n;
    }
    return n;
  }
  void ack(std::uint64_t offset, std::uint64_t len) {
    acked = std::max(acked, offset + len);
    while (!chunks.empty() && base + kChunk <= acked) {
      if (spare_chunks.size() < 4) spare_chunks.push_back(std::move(chunks.front()));
      chunks.pop_front();
      base += kChunk;
    }
  }
  void push_received(const std::uint8_t* data, std::size_t len) {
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
  std::size_t take_received(std::span<std::uint8_t> out) {
    std::size_t n = 0;
    while (n < out.size() && !received.empty()) {
      auto& piece = received.front();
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
  bool wants_send() const { return !write_reset && !stopped && (sent < written || (fin_requested && !fin_sent)); }
};

enum class ConnPhase { kHandshake, kOpen, kClosing, kDraining, kClosed };

// QUIC datagrams waiting on one side: at most `capacity` bytes, the oldest dropped for new ones.
struct DatagramQueue {
  std::deque<std::vector<std::uint8_t>> items;
  std::size_t bytes = 0;
  std::size_t capacity = 0;

  bool empty() const { return items.empty(); }
  std::vector<std::uint8_t>& front() { return items.front(); }
  // The caller has checked that `data` fits `capacity` by itself.
  void push(std::span<const std::uint8_t> data) {
    while (!items.empty() && bytes + data.size() > capacity) pop();
    items.emplace_back(data.begin(), data.end());
    bytes += data.size();
  }
  std::vector<std::uint8_t> pop() {
    auto d = std::move(items.front());
    items.pop_front();
    bytes -= d.size();
    return d;
  }
};

// Lock order: a connection's lock, then the engine's; never the other way round.
struct ConnState {
  // The connection's own state: ngtcp2's, its streams', its TLS session's and the fields below.
  std::recursive_mutex lock;
  std::shared_ptr<Engine> engine;
  Engine::Impl* impl = nullptr;
  std::shared_ptr<QuicMem> mem;  // what `conn` allocates from
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<tls::QuicSession> tls;
  sockaddr_storage local_ss{}, remote_ss{};
  ngtcp2_path path{};
  netmon::SocketAddr local, remote;
  bool server = false;
  std::uint64_t id = 0;
  std::string server_name;
  ConnPhase phase = ConnPhase::kHandshake;
  std::optional<CloseReason> reason;
  bool handshake_done = false;
  bool confirmed = false;
  // An application close asked for before the client's handshake was confirmed: sent then,
  // so that the server sees it as the application's and not as a handshake failure.
  std::optional<std::pair<std::uint64_t, std::string>> deferred_close;
  std::vector<std::uint8_t> close_packet;
  ngtcp2_tstamp drain_deadline = 0;
  std::set<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::int64_t> incoming_bidi;
  std::vector<Batch> pending_out;
  std::string tls_failure;
  Watchable<std::uint64_t> events{0};  // readers, writers, handshake and close waiters
  // The writer sleeps on its own timer, on its own strand; whoever has something for it to
  // send cancels that timer through the strand. Cheaper than racing a wait against the timer.
  std::weak_ptr<ConnState> weak_self;
  std::uint64_t tx_epoch = 0;
  bool writer_sleeping = false;
  std::unique_ptr<asio::steady_timer> writer_timer;
  // Packet buffers the writer has sent, for the next packets.
  std::vector<std::vector<std::uint8_t, NoInit<std::uint8_t>>> spare;
  // Datagrams for this connection, read on the writer's strand, so that the connections of
  // one socket are read on as many threads as the pool has. Own lock, always taken last.
  struct Inbound {
    std::vector<std::uint8_t> data;
    netmon::udp::Ecn ecn = netmon::udp::Ecn::kNotEct;
    netmon::SocketAddr from;
  };
  std::mutex inbox_lock;
  // Set once the writer runs. Until then datagrams only wait: the writer reads them first, so
  // a server's first flight runs on the connection's strand, not on whoever accepted it.
  std::optional<asio::any_io_executor> strand;
  std::vector<Inbound> inbox, inbox_spare;
  bool drain_posted = false;
  // Application closes asked for inside ngtcp2's callbacks, done after the packet.
  std::vector<std::pair<std::uint64_t, std::string>> closing_later;
  std::size_t handles = 0;             // QuicConnection handles alive
  bool counted_handshaking = false;
  // The client's address while its accepted attempt counts against the per-address cap.
  std::optional<netmon::IpAddr> counted_ip;
  std::function<void(const CloseReason&)> on_closed;
  // QUIC datagrams: received ones wait for the application, queued ones for the writer.
  DatagramQueue datagrams_in, datagrams_out;
  std::uint64_t next_datagram_id = 0;

  // A reference into the table: the per-packet callers need no count of their own.
  const std::shared_ptr<StreamState>& stream(std::int64_t sid) {
    auto& s = streams[sid];
    if (!s) {
      s = std::make_shared<StreamState>();
      s->id = sid;
    }
    return s;
  }
  bool is_live() const { return phase == ConnPhase::kHandshake || phase == ConnPhase::kOpen; }
  void wake() {
    wake_due = false;
    events.modify([](std::uint64_t& n) { ++n; });
  }
  // ngtcp2's callbacks only note the change; the waiters are woken once after the call (or
  // after the batch of datagrams read), not once per frame.
  bool wake_due = false;
  void wake_later() { wake_due = true; }
  void flush_wake() {
    if (wake_due) wake();
  }
  void want_tx() {
    ++tx_epoch;
    if (!writer_sleeping) return;
    writer_sleeping = false;
    asio::post(writer_timer->get_executor(), [w = weak_self] {
      if (auto c = w.lock()) c->writer_timer->cancel();
    });
  }
};

struct Attempt {
  netmon::SocketAddr local, remote;
  sockaddr_storage remote_ss{};
  socklen_t remote_len = 0;
  std::uint32_t version = 0;
  ngtcp2_cid dcid{}, scid{};
  ngtcp2_cid odcid{};
  std::vector<std::uint8_t> token;
  bool validated = false;
  bool retried = false;
  bool decided = false;
  bool counted = false;  // against its address's cap
  ngtcp2_tstamp created = 0;
  std::vector<std::vector<std::uint8_t>> datagrams;
};

struct Engine::Impl {
  Engine* self = nullptr;
  std::shared_ptr<Socket> socket;
  std::shared_ptr<Runtime> runtime;
  asio::any_io_executor executor;
  EngineConfig config;
  // The tables below; the connections have locks of their own.
  std::recursive_mutex lock;
  std::atomic<bool> closed{false};
  CidMap<std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  CidMap<std::shared_ptr<Attempt>> pending;  // by the client's first DCID
  std::deque<std::shared_ptr<Attempt>> queue;
  Watchable<std::uint64_t> incoming_epoch{0};
  Watchable<std::uint64_t> conns_epoch{0};
  std::size_t handshaking = 0;
  std::uint64_t next_conn_id = 0;
  std::array<std::uint8_t, 32> token_secret{};
  std::unique_ptr<ResetKey> reset_key;
  Counters counters;
  // Client: address-validation tokens by server name, oldest name first out.
  std::list<std::string> token_order;
  std::map<std::string, std::deque<std::vector<std::uint8_t>>> tokens;
  ngtcp2_callbacks callbacks{};
  std::shared_ptr<QuicMem> mem = std::make_shared<QuicMem>();
  // Undecided attempts and unfinished handshakes by the client's address.
  std::map<netmon::IpAddr, std::size_t> per_address;
  // The control queue; its own lock, always taken last.
  std::mutex control_lock;
  std::deque<std::pair<netmon::SocketAddr, std::vector<std::uint8_t>>> control;
  bool control_sending = false;
  double control_tokens = kControlBurst;
  std::chrono::steady_clock::time_point control_refilled = std::chrono::steady_clock::now();

  // --- helpers ------------------------------------------------------------------------------

  void reset_token(const std::uint8_t* cid, std::size_t len, std::uint8_t* out) const {
    std::array<std::uint8_t, 32> tag{};
    reset_key->compute(std::span<const std::uint8_t>(cid, len), tag);
    std::memcpy(out, tag.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
  }

  // Queues a packet of no connection; false when the queue is full or the rate is spent.
  bool send_packet(netmon::SocketAddr to, std::vector<std::uint8_t> data) {
    bool start = false;
    {
      std::lock_guard hold(control_lock);
      auto now = std::chrono::steady_clock::now();
      std::chrono::duration<double> since = now - control_refilled;
      control_refilled = now;
      control_tokens = std::min(kControlBurst, control_tokens + since.count() * kControlPerSecond);
      if (control.size() >= kControlQueue || control_tokens < 1) {
        ++control_dropped;
        return false;
      }
      control_tokens -= 1;
      control.emplace_back(to, std::move(data));
      start = !control_sending;
      control_sending = true;
    }
    if (start && !runtime->spawn(send_control(self->shared_from_this()), "quic control sender")) {
      std::lock_guard hold(control_lock);
      control.clear();
      control_sending = false;
    }
    return true;
  }

  // The one sender of the control queue; ends when the queue is empty.
  Task<void> send_control(std::shared_ptr<Engine> keep) {
    (void)keep;  // the engine outlives its sender
    for (;;) {
      std::pair<netmon::SocketAddr, std::vector<std::uint8_t>> next;
      {
        std::lock_guard hold(control_lock);
        if (control.empty()) {
          control_sending = false;
          co_return;
        }
        next = std::move(control.front());
        control.pop_front();
      }
      netmon::udp::Transmit t{next.first, next.second, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
      co_await socket->send(t);
    }
  }
  std::atomic<std::uint64_t> control_dropped{0};

  void put_token(const std::string& name, std::vector<std::uint8_t> token) {
    auto it = tokens.find(name);
    if (it == tokens.end()) {
      if (tokens.size() >= kTokenNames) {
        tokens.erase(token_order.front());
        token_order.pop_front();
      }
      token_order.push_back(name);
      it = tokens.emplace(name, std::deque<std::vector<std::uint8_t>>{}).first;
    }
    it->second.push_back(std::move(token));
    while (it->second.size() > kTokensPerName) it->second.pop_front();
  }
  std::optional<std::vector<std::uint8_t>> take_token(const std::string& name) {
    auto it = tokens.find(name);
    if (it == tokens.end() || it->second.empty()) return std::nullopt;
    auto t = std::move(it->second.back());
    it->second.pop_back();
    return t;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

  void fill_settings(ngtcp2_settings& s, const TransportSettings& t) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.initial_rtt = static_cast<ngtcp2_duration>(t.initial_rtt.count()) * NGTCP2_MILLISECONDS;
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    s.max_tx_udp_payload_size = t.mtu_upper_bound;
    s.max_stream_window = t.stream_receive_window;
    s.max_window = std::min<std::uint64_t>(t.receive_window, kConnectionWindow);
    // Bounded apart from the idle time-out: a handshake holds one of the few handshake places.
    s.handshake_timeout = static_cast<ngtcp2_duration>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    s.rand_ctx.native_handle = nullptr;
  }
  void fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = t.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    p.initial_max_stream_data_uni = t.stream_receive_window;
    p.initial_max_data = std::min<std::uint64_t>(t.receive_window, kConnectionWindow);
    p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
    p.initial_max_streams_uni = t.max_concurrent_uni_streams;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
    p.active_connection_id_limit = 4;
    // Datagrams are offered exactly when there is a buffer to receive them into.
    p.max_datagram_frame_size = t.datagram_receive_buffer > 0 ? kMaxDatagramFrame : 0;
  }

  std::shared_ptr<ConnState> make_conn(const netmon::SocketAddr& local, const netmon::SocketAddr& remote, bool server) {
    auto c = std::make_shared<ConnState>();
    c->weak_self = c;
    c->engine = self->shared_from_this();
    c->impl = this;
    c->mem = mem;
    c->server = server;
    {
      std::lock_guard hold(lock);
      c->id = next_conn_id++;
    }
    c->local = local;
    c->remote = remote;
    socklen_t ll = local.to_sockaddr(c->local_ss);
    socklen_t rl = remote.to_sockaddr(c->remote_ss);
    c->path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->local_ss);
    c->path.local.addrlen = ll;
    c->path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_ss);
    c->path.remote.addrlen = rl;
    return c;
  }

  void register_cid(const std::shared_ptr<ConnState>& c, const std::string& key) {
    std::lock_guard hold(lock);
    by_cid[key] = c;
    c->cids.insert(key);
  }

  // The connection is gone: its ids, its timer's reason to run, its handles' waits.
  // Takes no new attempts from here on and drops the held ones (marked decided when
  // `decide_held`, so that dropping them later does nothing); the connections, to end next.
  std::set<std::shared_ptr<ConnState>> stop_taking(bool decide_held) {
    std::lock_guard hold(lock);
    closed = true;
    if (decide_held)
      for (auto& a : queue) a->decided = true;
    for (auto& [key, a] : pending) uncount(*a);
    queue.clear();
    pending.clear();
    incoming_epoch.modify([](std::uint64_t& n) { ++n; });
    return conns;
  }

  void remove(const std::shared_ptr<ConnState>& c) {
    if (c->phase == ConnPhase::kClosed) return;
    c->phase = ConnPhase::kClosed;
    {
      std::lock_guard hold(lock);
      for (auto& k : c->cids) {
        auto it = by_cid.find(k);
        if (it != by_cid.end() && it->second == c) by_cid.erase(it);
      }
      if (c->counted_handshaking) --handshaking;
      if (c->counted_ip) uncount_address(*c->counted_ip);
      conns.erase(c);
    }
    c->cids.clear();
    c->counted_handshaking = false;
    c->counted_ip.reset();
    if (!c->reason) c->reason = CloseReason::of(CloseReason::Kind::kLocallyClosed);
    if (c->conn) {
      ngtcp2_conn_del(c->conn);
      c->conn = nullptr;
    }
    c->tls.reset();
    for (auto& [id, s] : c->streams) s->closed = true;
    c->wake();
    c->want_tx();
    conns_epoch.modify([](std::uint64_t& n) { ++n; });
    if (c->on_closed) {
      auto f = std::move(c->on_closed);
      f(*c->reason);
    }
  }

  // Largest datagram payload that fits one packet on the path and the peer's frame limit: a
  // short header with the longest connection id and packet number, the AEAD tag, and the
  // frame's type and length.
  static std::optional<std::size_t> datagram_limit(ConnState& c) {
    if (!c.conn || !c.handshake_done) return std::nullopt;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(c.conn);
    if (!remote || remote->max_datagram_frame_size == 0) return std::nullopt;
    constexpr std::size_t kFrameHeader = 1 + 2;
    constexpr std::size_t kPacketOverhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + kFrameHeader;
    std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
    std::size_t by_path = path > kPacketOverhead ? path - kPacketOverhead : 0;
    std::uint64_t frame = remote->max_datagram_frame_size;
    std::size_t by_peer = frame > kFrameHeader ? static_cast<std::size_t>(std::min<std::uint64_t>(frame - kFrameHeader, 65535)) : 0;
    return std::min(by_path, by_peer);
  }

  ngtcp2_tstamp three_pto(ConnState& c) { return now_ts() + 3 * ngtcp2_conn_get_pto(c.conn); }

  // Enters the closing period with our CONNECTION_CLOSE, kept for repeats.
  void close_conn(const std::shared_ptr<ConnState>& c, ngtcp2_connection_close_error ccerr, CloseReason why) {
    if (c->phase != ConnPhase::kHandshake && c->phase != ConnPhase::kOpen) return;
    if (!c->server && c->handshake_done && !c->confirmed && !closed &&
        ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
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
    if (c->phase != ConnPhase::kHandshake && c->phase != ConnPhase::kOpen) {
      for (auto& b : before) c->pending_out.push_back(std::move(b));
      return;
    }
    c->pending_out = std::move(before);
    if (!c->reason) c->reason = std::move(why);
    std::vector<std::uint8_t> buf(kMaxUdpPayload);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      c->close_packet = buf;
      c->pending_out.push_back(Batch{{buf.begin(), buf.end()}, buf.size(), 1, c->remote});
      c->phase = ConnPhase::kClosing;
      c->drain_deadline = three_pto(*c);
    } else {
      remove(c);
      return;
    }
    c->wake();
    c->want_tx();
  }

  CloseReason liberr_reason(ConnState& c, int rv, ngtcp2_connection_close_error& ccerr) {
    if (rv == NGTCP2_ERR_CRYPTO) {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      std::string why = c.tls && !c.tls->verify_error().empty() ? c.tls->verify_error() : c.tls_failure;
      return CloseReason{CloseReason::Kind::kTransportError, ccerr.error_code, 0, why};
    }
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    return CloseReason{CloseReason::Kind::kTransportError, ccerr.error_code, 0, ngtcp2_strerror(rv)};
  }

  void fail_conn(const std::shared_ptr<ConnState>& c, int rv) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    CloseReason why = liberr_reason(*c, rv, ccerr);
    log::debug(kTarget, "connection failed", {{"conn_id", std::to_string(c->id)}, {"error", why.to_string()}});
    close_conn(c, ccerr, why);
  }

  // The peer closed: its reason, then the draining period.
  void peer_closed(const std::shared_ptr<ConnState>& c) {
    ngtcp2_connection_close_error err;
    ngtcp2_conn_get_connection_close_error(c->conn, &err);
    const ngtcp2_connection_close_error* e = &err;
    CloseReason why;
    std::string text(reinterpret_cast<const char*>(e->reason), e->reasonlen);
    if (e->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      why = {CloseReason::Kind::kApplicationClosed, e->error_code, 0, text};
    } else {
      why = {CloseReason::Kind::kConnectionClosed, e->error_code, e->frame_type, text};
    }
    if (!c->reason) c->reason = why;
    c->phase = ConnPhase::kDraining;
    c->drain_deadline = three_pto(*c);
    c->wake();
    c->want_tx();
  }

  void read_packet(const std::shared_ptr<ConnState>& c, std::span<const std::uint8_t> data, netmon::udp::Ecn ecn,
                   ngtcp2_tstamp ts, const netmon::SocketAddr& from) {
    if (c->phase == ConnPhase::kClosing) {
      // Answer with our close again, so a peer that missed it learns of it.
      if (!c->close_packet.empty()) send_packet(c->remote, c->close_packet);
      return;
    }
    if (c->phase != ConnPhase::kHandshake && c->phase != ConnPhase::kOpen) return;
    ngtcp2_pkt_info pi{};
    pi.ecn = static_cast<std::uint8_t>(ecn);
    // A server sees its client at the datagram's source: when that moves (a rebound socket,
    // a NAT's new mapping), ngtcp2 validates the new path and moves the connection onto it. A
    // client's path is the remote's mapped address, whatever real path the socket takes.
    ngtcp2_path path = c->path;
    sockaddr_storage source{};
    if (c->server && !(from == c->remote)) {
      path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&source);
      path.remote.addrlen = from.to_sockaddr(source);
    }
    int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data.data(), data.size(), ts);
    if (rv == 0) {
      if (c->server) follow_path(*c);
      c->want_tx();
      run_closing_later(c);
      return;
    }
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        peer_closed(c);
        return;
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        c->reason = CloseReason::of(CloseReason::Kind::kVersionMismatch);
        remove(c);
        return;
      case NGTCP2_ERR_CLOSING:
      case NGTCP2_ERR_DISCARD_PKT:
        return;
      case NGTCP2_ERR_DROP_CONN:
        c->reason = CloseReason{CloseReason::Kind::kTransportError, NGTCP2_PROTOCOL_VIOLATION, 0, "connection dropped"};
        remove(c);
        return;
      default:
        fail_conn(c, rv);
    }
  }

  // The connection's current path as ngtcp2 has it: a validated migration moves it.
  void follow_path(ConnState& c) {
    const ngtcp2_path* now = ngtcp2_conn_get_path(c.conn);
    if (now->remote.addrlen == c.path.remote.addrlen &&
        std::memcmp(now->remote.addr, c.path.remote.addr, now->remote.addrlen) == 0)
      return;
    auto moved = netmon::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(now->remote.addr),
                                                   static_cast<unsigned>(now->remote.addrlen));
    if (!moved) return;
    log::debug(kTarget, "connection moved", {{"conn_id", std::to_string(c.id)}, {"remote", moved->to_string()}});
    c.remote = *moved;
    c.path.remote.addrlen = c.remote.to_sockaddr(c.remote_ss);
  }

  // Where ngtcp2 put a packet: the connection's path, or another it probes.
  netmon::SocketAddr destination(const ConnState& c, const ngtcp2_path& p) {
    if (p.remote.addrlen == 0 ||
        (p.remote.addrlen == c.path.remote.addrlen && std::memcmp(p.remote.addr, c.path.remote.addr, p.remote.addrlen) == 0))
      return c.remote;
    auto a = netmon::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(p.remote.addr),
                                               static_cast<unsigned>(p.remote.addrlen));
    return a ? *a : c.remote;
  }

  // --- receiving ----------------------------------------------------------------------------

  // Queued for the connection's strand; read there once its writer runs.
  void deliver(const std::shared_ptr<ConnState>& c, std::span<const std::uint8_t> data, netmon::udp::Ecn ecn,
               const netmon::SocketAddr& from) {
    std::lock_guard hold(c->inbox_lock);
    // A connection that falls this far behind loses datagrams, as a full socket buffer would.
    if (c->inbox.size() >= kMaxInbox) return;
    ConnState::Inbound in;
    if (!c->inbox_spare.empty()) {
      in = std::move(c->inbox_spare.back());
      c->inbox_spare.pop_back();
    }
    in.data.assign(data.begin(), data.end());
    in.ecn = ecn;
    in.from = from;
    c->inbox.push_back(std::move(in));
    if (c->drain_posted || !c->strand) return;
    c->drain_posted = true;
    asio::post(*c->strand, [w = c->weak_self] {
      if (auto conn = w.lock()) conn->impl->drain(conn);
    });
  }

  void drain(const std::shared_ptr<ConnState>& c) {
    std::vector<ConnState::Inbound> batch;
    {
      std::lock_guard hold(c->inbox_lock);
      batch.swap(c->inbox);
      c->drain_posted = false;
    }
    {
      std::lock_guard hold(c->lock);
      // One clock reading for the batch: they were all queued by the time it is taken.
      ngtcp2_tstamp ts = now_ts();
      for (auto& in : batch) read_packet(c, in.data, in.ecn, ts, in.from);
      c->flush_wake();
    }
    std::lock_guard hold(c->inbox_lock);
    for (auto& in : batch)
      if (c->inbox_spare.size() < kMaxInbox / 4) c->inbox_spare.push_back(std::move(in));
  }

  void on_datagram(const netmon::SocketAddr& local, const netmon::SocketAddr& remote, std::span<const std::uint8_t> data,
                   netmon::udp::Ecn ecn) {
    std::unique_lock hold(lock);
    if (data.empty()) return;
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      if (closed) return;
      send_version_negotiation(remote, vc);
      return;
    }
    if (rv != 0) return;
    auto it = by_cid.find(cid_view(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
      auto conn = it->second;
      hold.unlock();
      deliver(conn, data, ecn, remote);
      return;
    }
    bool long_header = (data[0] & 0x80) != 0;
    if (!long_header) {
      send_stateless_reset(remote, vc, data.size());
      return;
    }
    if (auto p = pending.find(cid_view(vc.dcid, vc.dcidlen)); p != pending.end()) {
      if (p->second->datagrams.size() < kMaxBufferedPerAttempt) p->second->datagrams.emplace_back(data.begin(), data.end());
      return;
    }
    if (closed) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL) return;  // 0-RTT before the Initial is not kept
    auto a = std::make_shared<Attempt>();
    a->local = local;
    a->remote = remote;
    a->remote_len = remote.to_sockaddr(a->remote_ss);
    a->version = hd.version;
    a->dcid = hd.dcid;
    a->scid = hd.scid;
    a->odcid = hd.dcid;
    if (hd.token.len > 0) {
      const std::uint8_t* t = hd.token.base;
      auto* sa = reinterpret_cast<const ngtcp2_sockaddr*>(&a->remote_ss);
      if (t[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid odcid;
        if (ngtcp2_crypto_verify_retry_token(&odcid, t, hd.token.len, token_secret.data(), token_secret.size(), hd.version,
                                             sa, a->remote_len, &hd.dcid,
                                             std::chrono::nanoseconds(kRetryTokenLife).count(), now_ts()) != 0) {
          // A forged or stale Retry token: the client must start over.
          refuse_with(a, NGTCP2_INVALID_TOKEN);
          return;
        }
        a->odcid = odcid;
        a->validated = a->retried = true;
        a->token.assign(t, t + hd.token.len);
      } else if (t[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_REGULAR) {
        if (ngtcp2_crypto_verify_regular_token(t, hd.token.len, token_secret.data(), token_secret.size(), sa,
                                               a->remote_len, std::chrono::nanoseconds(kRegularTokenLife).count(),
                                               now_ts()) == 0) {
          a->validated = true;
          a->token.assign(t, t + hd.token.len);
        }
      }
    }
    ngtcp2_tstamp now = now_ts();
    a->created = now;
    auto from_address = per_address.find(remote.ip);
    std::size_t same_address = from_address == per_address.end() ? 0 : from_address->second;
    if (pending.size() >= config.max_pending_incoming || same_address >= config.max_attempts_per_address) {
      expire_attempts(now);
      from_address = per_address.find(remote.ip);
      same_address = from_address == per_address.end() ? 0 : from_address->second;
    }
    // Past the threshold a client must prove its address first: a Retry costs us no state,
    // and spoofed sources never come back with its token.
    if (!a->validated && pending.size() + handshaking >= config.retry_above) {
      log::debug(kTarget, "sending retry: many handshakes pending", {{"remote", remote.to_string()}});
      send_retry(*a);
      return;
    }
    if (same_address >= config.max_attempts_per_address) {
      log::debug(kTarget, "refusing connection: too many attempts from one address", {{"remote", remote.to_string()}});
      refuse_with(a, NGTCP2_CONNECTION_REFUSED);
      return;
    }
    if (pending.size() >= config.max_pending_incoming || handshaking >= config.max_handshaking ||
        conns.size() >= config.max_connections) {
      log::debug(kTarget, "refusing connection: too many pending", {{"remote", remote.to_string()}});
      refuse_with(a, NGTCP2_CONNECTION_REFUSED);
      return;
    }
    a->counted = true;
    count_address(remote.ip);
    a->datagrams.emplace_back(data.begin(), data.end());
    pending.emplace(cid_key(vc.dcid, vc.dcidlen), a);
    queue.push_back(a);
    incoming_epoch.modify([](std::uint64_t& n) { ++n; });
  }

  void send_version_negotiation(const netmon::SocketAddr& to, const ngtcp2_version_cid& vc) {
    std::vector<std::uint8_t> buf(kMaxUdpPayload);
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(std::span<std::uint8_t>(&unused, 1));
    auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                  versions, 1);
    if (n <= 0) return;
    buf.resize(static_cast<std::size_t>(n));
    if (send_packet(to, std::move(buf))) ++counters.version_negotiations;
  }

  void send_stateless_reset(const netmon::SocketAddr& to, const ngtcp2_version_cid& vc, std::size_t received) {
    // Smaller than what came in, so resets cannot loop or amplify.
    constexpr std::size_t kMin = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    if (received <= kMin || vc.dcidlen != kCidLen) return;
    std::size_t len = std::min<std::size_t>(received - 1, 43);
    std::vector<std::uint8_t> buf(len);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    reset_token(vc.dcid, vc.dcidlen, token);
    std::vector<std::uint8_t> rand(len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
    random_bytes(rand);
    auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, rand.data(), rand.size());
    if (n <= 0) return;
    buf.resize(static_cast<std::size_t>(n));
    if (send_packet(to, std::move(buf))) ++counters.stateless_resets;
  }

  void refuse_with(const std::shared_ptr<Attempt>& a, std::uint64_t code) {
    std::vector<std::uint8_t> buf(kMaxUdpPayload);
    auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), a->version, &a->scid, &a->dcid, code, nullptr, 0);
    if (n <= 0) return;
    buf.resize(static_cast<std::size_t>(n));
    if (send_packet(a->remote, std::move(buf))) ++counters.refused;
  }

  // A Retry with a token that proves the client's address when it comes back.
  void send_retry(const Attempt& a) {
    ngtcp2_cid scid = random_cid();
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    auto tn = ngtcp2_crypto_generate_retry_token(token, token_secret.data(), token_secret.size(), a.version,
                                                 reinterpret_cast<const ngtcp2_sockaddr*>(&a.remote_ss), a.remote_len,
                                                 &scid, &a.dcid, now_ts());
    if (tn <= 0) return;
    std::vector<std::uint8_t> buf(kMaxUdpPayload);
    auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), a.version, &a.scid, &scid, &a.dcid, token,
                                       static_cast<std::size_t>(tn));
    if (n <= 0) return;
    buf.resize(static_cast<std::size_t>(n));
    if (send_packet(a.remote, std::move(buf))) ++counters.retries;
  }

  void count_address(const netmon::IpAddr& ip) { ++per_address[ip]; }
  void uncount_address(const netmon::IpAddr& ip) {
    auto it = per_address.find(ip);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  void uncount(Attempt& a) {
    if (!a.counted) return;
    a.counted = false;
    uncount_address(a.remote.ip);
  }

  // Attempts left undecided for longer than a handshake may take are dropped, so nobody can
  // hold the places of the undecided by sending Initials and walking away.
  void expire_attempts(ngtcp2_tstamp now) {
    ngtcp2_tstamp life = static_cast<ngtcp2_tstamp>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    for (auto it = pending.begin(); it != pending.end();) {
      auto& a = it->second;
      if (a->decided || now - a->created < life) {
        ++it;
        continue;
      }
      a->decided = true;
      a->datagrams.clear();
      std::erase(queue, a);
      uncount(*a);
      it = pending.erase(it);
    }
  }

  // Out of the queue for good; `forget` also stops holding its packets.
  void decide(const std::shared_ptr<Attempt>& a) {
    a->decided = true;
    std::erase(queue, a);
  }
  void forget(const std::shared_ptr<Attempt>& a) {
    decide(a);
    drop_pending(a);
    uncount(*a);
  }
  void drop_pending(const std::shared_ptr<Attempt>& a) {
    auto it = pending.find(cid_view(a->dcid.data, a->dcid.datalen));
    if (it != pending.end() && it->second == a) pending.erase(it);
  }

  // --- sending ------------------------------------------------------------------------------

  // Packets of everything ngtcp2 has to send now, in batches of equal-sized datagrams.
  std::vector<Batch> write_packets(const std::shared_ptr<ConnState>& c, bool& more) {
    std::vector<Batch> out = std::move(c->pending_out);
    c->pending_out.clear();
    more = false;
    if (c->phase != ConnPhase::kHandshake && c->phase != ConnPhase::kOpen) return out;
    ngtcp2_tstamp ts = now_ts();
    std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c->conn);
    std::size_t max_segments = std::min<std::size_t>(socket->max_transmit_segments(), 65000 / payload);
    max_segments = std::max<std::size_t>(max_segments, 1);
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
      total += len;
      if (batch.count == 0) {
        batch.segment = len;
        batch.to = to;
      } else if (len > batch.segment || !(to == batch.to)) {
        // Longer than the batch's datagrams, or for another path: it goes alone, after them.
        const std::uint8_t* at = batch.data.data() + batch.count * batch.segment;
        Batch alone;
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
      fail_conn(c, code);
      flush();
      for (auto& b : c->pending_out) out.push_back(std::move(b));
      c->pending_out.clear();
    };
    std::set<std::int64_t> blocked;
    auto next_stream = c->streams.begin();
    bool datagrams_blocked = !c->handshake_done;
    ngtcp2_vec vec[16];
    while (total < quantum) {
      if (batch.count == 0) {
        if (batch.data.capacity() == 0 && !c->spare.empty()) {
          batch.data = std::move(c->spare.back());
          c->spare.pop_back();
        }
        // Room for what the quantum lets out, not always for the largest transmit: a
        // handshake's few packets need no 64 KiB.
        batch.data.resize(std::min(max_segments, (quantum - std::min(total, quantum)) / payload + 1) * payload);
      }
      std::uint8_t* dest = batch.data.data() + batch.count * batch.segment;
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
        int taken = 0;
        ngtcp2_path_storage dps;
        ngtcp2_path_storage_zero(&dps);
        ngtcp2_pkt_info dpi{};
        auto dn = ngtcp2_conn_writev_datagram(c->conn, &dps.path, &dpi, dest, payload, &taken,
                                              NGTCP2_WRITE_DATAGRAM_FLAG_MORE, c->next_datagram_id++, &dv, 1, ts);
        if (taken || dn == NGTCP2_ERR_INVALID_STATE || dn == NGTCP2_ERR_INVALID_ARGUMENT) c->datagrams_out.pop();
        if (dn == NGTCP2_ERR_WRITE_MORE || dn == NGTCP2_ERR_INVALID_STATE || dn == NGTCP2_ERR_INVALID_ARGUMENT) continue;
        if (dn < 0) {
          give_up(static_cast<int>(dn));
          return out;
        }
        if (dn == 0) {
          datagrams_blocked = true;
        } else {
          add_packet(static_cast<std::size_t>(dn), destination(*c, dps.path));
          continue;
        }
      }
      // Round-robin over streams with something to send.
      std::shared_ptr<StreamState> stream;
      for (std::size_t tries = 0; tries < c->streams.size() && !stream; ++tries) {
        if (next_stream == c->streams.end()) next_stream = c->streams.begin();
        auto& s = next_stream->second;
        ++next_stream;
        if (s->wants_send() && !blocked.contains(s->id)) stream = s;
      }
      std::size_t nvec = 0;
      std::uint32_t flags = 0;
      std::int64_t sid = -1;
      if (stream) {
        sid = stream->id;
        nvec = stream->unsent(vec, 16);
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::uint64_t covered = stream->sent;
        for (std::size_t i = 0; i < nvec; ++i) covered += vec[i].len;
        if (stream->fin_requested && covered == stream->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize accepted = -1;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, dest, payload, &accepted, flags, sid, vec, nvec, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          stream->sent += static_cast<std::uint64_t>(accepted);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->written) stream->fin_sent = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (stream) blocked.insert(stream->id);
          continue;
        }
        give_up(static_cast<int>(n));
        return out;
      }
      if (stream && accepted >= 0) {
        stream->sent += static_cast<std::uint64_t>(accepted);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->written) stream->fin_sent = true;
      }
      if (n == 0) break;
      add_packet(static_cast<std::size_t>(n), destination(*c, ps.path));
    }
    flush();
    // No pacing before the handshake completes: the rate then comes from the initial RTT
    // guess (333 ms), and the Initial alone would hold our next flight back by about 25 ms,
    // however short the real round trip. The handshake's few packets fit the first window.
    if (c->handshake_done) ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
    more = total >= quantum;
    c->flush_wake();
    return out;
  }

  Task<void> writer(std::shared_ptr<ConnState> c) {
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
        for (auto& b : out)
          if (c->spare.size() < 4) c->spare.push_back(std::move(b.data));
        out.clear();
        if (c->phase == ConnPhase::kClosed) {
          done = true;
        } else {
          ngtcp2_tstamp now = now_ts();
          if (c->phase == ConnPhase::kClosing || c->phase == ConnPhase::kDraining) {
            out = std::move(c->pending_out);
            c->pending_out.clear();
            if (now >= c->drain_deadline) {
              remove(c);
            } else {
              expiry = c->drain_deadline;
            }
          } else {
            if (ngtcp2_conn_get_expiry(c->conn) <= now) {
              int rv = ngtcp2_conn_handle_expiry(c->conn, now);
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
            if (c->phase == ConnPhase::kHandshake || c->phase == ConnPhase::kOpen) {
              out = write_packets(c, more);
              expiry = ngtcp2_conn_get_expiry(c->conn);
            } else {
              for (auto& b : c->pending_out) out.push_back(std::move(b));
              c->pending_out.clear();
              if (c->phase != ConnPhase::kClosed) expiry = c->drain_deadline;
            }
          }
          seen = c->tx_epoch;
        }
        c->flush_wake();
      }
      for (auto& b : out) {
        netmon::udp::Transmit t{b.to, b.data, b.count > 1 ? std::optional<std::size_t>(b.segment) : std::nullopt,
                                netmon::udp::Ecn::kNotEct, std::nullopt};
        co_await socket->send(t);
      }
      if (done) co_return;
      if (more) {
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      {
        std::lock_guard hold(c->lock);
        if (c->tx_epoch != seen || c->phase == ConnPhase::kClosed) continue;
        if (expiry == UINT64_MAX) {
          c->writer_timer->expires_at(asio::steady_timer::time_point::max());
        } else {
          ngtcp2_tstamp now = now_ts();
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
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  // --- callbacks ----------------------------------------------------------------------------

  static ConnState& of(void* user_data) { return *static_cast<ConnState*>(user_data); }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    ConnState& c = of(user_data);
    c.handshake_done = true;
    c.phase = ConnPhase::kOpen;
    if (c.counted_handshaking) {
      c.counted_handshaking = false;
      std::lock_guard hold(c.impl->lock);
      --c.impl->handshaking;
      if (c.counted_ip) c.impl->uncount_address(*c.counted_ip);
      c.counted_ip.reset();
    }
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

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                              std::size_t len, void* user_data, void*) {
    ConnState& c = of(user_data);
    StreamState* s = c.stream(id).get();
    if (!s->read_stopped) {
      if (len > 0) s->push_received(data, len);
    } else {
      ngtcp2_conn_extend_max_stream_offset(c.conn, id, len);
      ngtcp2_conn_extend_max_offset(c.conn, len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    c.wake_later();
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
    ConnState& c = of(user_data);
    if (len > c.datagrams_in.capacity) return 0;
    c.datagrams_in.push({data, len});
    c.wake_later();
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void*) {
    ConnState& c = of(user_data);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return 0;
    it->second->ack(offset, len);
    if (it->second->fin_sent && it->second->acked >= it->second->written) it->second->fin_acked = true;
    c.wake_later();
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    ConnState& c = of(user_data);
    c.stream(id);
    if (ngtcp2_is_bidi_stream(id)) c.incoming_bidi.push_back(id);
    c.wake_later();
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data, void*) {
    ConnState& c = of(user_data);
    auto it = c.streams.find(id);
    if (it != c.streams.end()) {
      it->second->closed = true;
      if (it->second->sent >= it->second->written && it->second->fin_sent) it->second->fin_acked = true;
      if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !it->second->fin_received && !it->second->reset_code)
        it->second->reset_code = code;
      c.streams.erase(it);
    }
    if (!ngtcp2_conn_is_local_stream(c.conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(c.conn, 1);
    }
    c.wake_later();
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
    ConnState& c = of(user_data);
    auto it = c.streams.find(id);
    if (it != c.streams.end()) it->second->reset_code = code;
    c.wake_later();
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
    ConnState& c = of(user_data);
    auto it = c.streams.find(id);
    if (it != c.streams.end()) it->second->stopped = code;
    c.wake_later();
    return 0;
  }

  static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    of(user_data).wake_later();
    return 0;
  }
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
    of(user_data).want_tx();
    return 0;
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user_data) {
    ConnState& c = of(user_data);
    cid->datalen = len;
    quic_random(cid->data, len);
    c.impl->reset_token(cid->data, len, token);
    if (auto self = c.weak_self.lock(); self && self->phase != ConnPhase::kClosed) c.impl->register_cid(self, cid_key(*cid));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    ConnState& c = of(user_data);
    auto key = cid_key(*cid);
    c.cids.erase(key);
    std::lock_guard hold(c.impl->lock);
    c.impl->by_cid.erase(key);
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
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

  void run_closing_later(const std::shared_ptr<ConnState>& c) {
    auto todo = std::move(c->closing_later);
    c->closing_later.clear();
    for (auto& [code, reason] : todo) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                          reason.size());
      auto why = c->reason.value_or(CloseReason::of(CloseReason::Kind::kLocallyClosed));
      c->reason.reset();
      close_conn(c, ccerr, why);
    }
  }

  static int recv_new_token(ngtcp2_conn*, const ngtcp2_vec* token, void* user_data) {
    ConnState& c = of(user_data);
    if (c.server_name.empty()) return 0;
    std::lock_guard hold(c.impl->lock);
    c.impl->put_token(c.server_name, std::vector<std::uint8_t>(token->base, token->base + token->len));
    return 0;
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
    ConnState& c = of(user_data);
    c.reason = CloseReason::of(CloseReason::Kind::kReset);
    return 0;
  }

  void init_callbacks() {
    auto& cb = callbacks;
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = handshake_completed;
    cb.recv_stream_data = recv_stream_data;
    cb.recv_datagram = recv_datagram;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_local_streams_bidi = extend_max_streams;
    cb.extend_max_local_streams_uni = extend_max_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.recv_new_token = recv_new_token;
    cb.handshake_confirmed = handshake_confirmed;
    cb.recv_stateless_reset = recv_stateless_reset;
  }

  void start_writer(const std::shared_ptr<ConnState>& c) {
    if (!runtime->spawn(writer(c), "quic connection writer")) {
      c->reason = CloseReason::of(CloseReason::Kind::kLocallyClosed);
      remove(c);
    }
  }
};


// --- the engine ---------------------------------------------------------------------------

std::shared_ptr<Engine> Engine::create(std::shared_ptr<Socket> socket, std::shared_ptr<Runtime> runtime,
                                       EngineConfig config) {
  auto e = std::shared_ptr<Engine>(new Engine());
  e->impl_ = std::make_unique<Impl>();
  Impl& m = *e->impl_;
  m.self = e.get();
  m.socket = std::move(socket);
  m.runtime = std::move(runtime);
  m.config = std::move(config);
  random_bytes(m.token_secret);
  m.reset_key = std::make_unique<ResetKey>(ResetKey::generate());
  m.init_callbacks();
  return e;
}

Engine::~Engine() = default;

void Engine::start() {
  std::weak_ptr<Engine> weak = weak_from_this();
  impl_->socket->start_receiving([weak](const netmon::SocketAddr& local, const netmon::SocketAddr& remote,
                                        std::span<const std::uint8_t> data, netmon::udp::Ecn ecn) {
    if (auto e = weak.lock()) e->impl_->on_datagram(local, remote, data, ecn);
  });
}

std::expected<QuicConnection, std::string> Engine::connect(const tls::CryptoConfig& client, std::vector<std::string> alpns,
                                                           const TransportSettings& settings,
                                                           const netmon::SocketAddr& destination,
                                                           const std::string& server_name) {
  Impl& m = *impl_;
  std::optional<std::vector<std::uint8_t>> token;
  {
    std::lock_guard hold(m.lock);
    if (m.closed) return std::unexpected(std::string("endpoint stopping"));
    if (m.conns.size() >= m.config.max_connections) return std::unexpected(std::string("too many connections"));
    token = m.take_token(server_name);
  }
  auto local = m.socket->local_addr_for(destination);
  if (!local) return std::unexpected(std::string("no socket for the destination's address family"));
  // Built outside every lock: nobody else knows the connection yet.
  auto c = m.make_conn(*local, destination, false);
  c->server_name = server_name;
  c->datagrams_in.capacity = settings.datagram_receive_buffer;
  c->datagrams_out.capacity = settings.datagram_send_buffer;
  ngtcp2_cid dcid = random_cid(), scid = random_cid();
  ngtcp2_settings s;
  m.fill_settings(s, settings);
  if (token) {
    s.token.base = token->data();
    s.token.len = token->size();
  }
  ngtcp2_transport_params p;
  m.fill_params(p, settings);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->path, NGTCP2_PROTO_VER_V1, &m.callbacks, &s, &p,
                                      &c->mem->mem, c.get());
      rv != 0) {
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  auto session = tls::QuicSession::create(client, alpns, server_name, &Impl::get_conn, c.get());
  if (!session) {
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    return std::unexpected(session.error().message());
  }
  c->tls = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls->native_handle());
  std::lock_guard conn_hold(c->lock);
  {
    std::lock_guard hold(m.lock);
    if (m.closed) {
      ngtcp2_conn_del(c->conn);
      c->conn = nullptr;
      return std::unexpected(std::string("endpoint stopping"));
    }
    m.register_cid(c, cid_key(scid));
    m.conns.insert(c);
  }
  m.start_writer(c);
  return QuicConnection(c);
}

Task<std::shared_ptr<Attempt>> Engine::next_incoming() {
  Impl& m = *impl_;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard hold(m.lock);
      if (m.closed) co_return nullptr;
      if (!m.queue.empty()) m.expire_attempts(now_ts());
      if (!m.queue.empty()) {
        auto a = m.queue.front();
        m.queue.pop_front();
        co_return a;
      }
      seen = m.incoming_epoch.epoch();
    }
    co_await changed(m.incoming_epoch, seen);
  }
}

std::expected<QuicConnection, std::string> Engine::accept(const std::shared_ptr<Attempt>& a) {
  Impl& m = *impl_;
  std::vector<std::string> alpns;
  bool counted = false;
  {
    std::lock_guard hold(m.lock);
    if (a->decided) return std::unexpected(std::string("incoming attempt already decided"));
    if (m.closed) {
      m.forget(a);
      return std::unexpected(std::string("endpoint stopping"));
    }
    if (m.handshaking >= m.config.max_handshaking || m.conns.size() >= m.config.max_connections) {
      m.forget(a);
      m.refuse_with(a, NGTCP2_CONNECTION_REFUSED);
      return std::unexpected(std::string("too many connections in their handshake"));
    }
    // Decided, but still held under the client's first id until the connection takes it
    // over: a repeated Initial meanwhile joins the held ones instead of making a new attempt.
    m.decide(a);
    ++m.handshaking;  // held from here; given back by remove() or below
    counted = std::exchange(a->counted, false);  // the connection's from here, like the slot
    alpns = m.config.alpns;
  }
  auto give_back = [&m, &a, counted] {
    std::lock_guard hold(m.lock);
    --m.handshaking;
    if (counted) m.uncount_address(a->remote.ip);
    m.drop_pending(a);
  };
  // Built outside every lock: nobody else knows the connection yet.
  auto c = m.make_conn(a->local, a->remote, true);
  c->datagrams_in.capacity = m.config.settings.datagram_receive_buffer;
  c->datagrams_out.capacity = m.config.settings.datagram_send_buffer;
  ngtcp2_cid scid = random_cid();
  ngtcp2_settings s;
  m.fill_settings(s, m.config.settings);
  if (!a->token.empty()) {
    s.token.base = a->token.data();
    s.token.len = a->token.size();
  }
  ngtcp2_transport_params p;
  m.fill_params(p, m.config.settings);
  p.original_dcid = a->odcid;
  if (a->retried) {
    p.retry_scid = a->dcid;
    p.retry_scid_present = 1;
  }
  p.stateless_reset_token_present = 1;
  m.reset_token(scid.data, scid.datalen, p.stateless_reset_token);
  if (int rv = ngtcp2_conn_server_new(&c->conn, &a->scid, &scid, &c->path, a->version, &m.callbacks, &s, &p,
                                      &c->mem->mem, c.get());
      rv != 0) {
    give_back();
    return std::unexpected(std::string(ngtcp2_strerror(rv)));
  }
  auto session = tls::QuicSession::create(m.config.server, alpns, "", &Impl::get_conn, c.get());
  if (!session) {
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    give_back();
    return std::unexpected(session.error().message());
  }
  c->tls = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls->native_handle());
  std::lock_guard conn_hold(c->lock);
  c->counted_handshaking = true;
  if (counted) c->counted_ip = a->remote.ip;
  {
    // One step for the receive loop: the held datagrams first in the queue, then the ids
    // that let later ones in.
    std::lock_guard hold(m.lock);
    {
      std::lock_guard inbox_hold(c->inbox_lock);
      for (auto& d : a->datagrams)
        c->inbox.push_back(ConnState::Inbound{std::move(d), netmon::udp::Ecn::kNotEct, a->remote});
    }
    a->datagrams.clear();
    m.drop_pending(a);
    m.register_cid(c, cid_key(scid));
    // The client addresses us by its own first choice until our Initial reaches it.
    m.register_cid(c, cid_key(a->dcid));
    m.conns.insert(c);
  }
  QuicConnection handle(c);
  m.start_writer(c);
  return handle;
}

bool Engine::retry(const std::shared_ptr<Attempt>& a) {
  Impl& m = *impl_;
  std::lock_guard hold(m.lock);
  if (a->decided || a->validated) return false;
  m.forget(a);
  m.send_retry(*a);
  return true;
}

void Engine::refuse(const std::shared_ptr<Attempt>& a) {
  std::lock_guard hold(impl_->lock);
  if (a->decided) return;
  impl_->forget(a);
  impl_->refuse_with(a, NGTCP2_CONNECTION_REFUSED);
}

void Engine::ignore(const std::shared_ptr<Attempt>& a) {
  std::lock_guard hold(impl_->lock);
  if (a->decided) return;
  impl_->forget(a);
  ++impl_->counters.ignored;
}

netmon::SocketAddr Engine::attempt_remote(const Attempt& a) { return a.remote; }
bool Engine::attempt_validated(const Attempt& a) { return a.validated; }

void Engine::set_alpns(std::vector<std::string> alpns) {
  std::lock_guard hold(impl_->lock);
  impl_->config.alpns = std::move(alpns);
}

void Engine::close(std::uint64_t code, std::string_view reason) {
  Impl& m = *impl_;
  for (auto& c : m.stop_taking(true)) {
    std::lock_guard hold(c->lock);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    m.close_conn(c, ccerr, CloseReason::of(CloseReason::Kind::kLocallyClosed));
  }
}

Task<void> Engine::wait_all_draining() {
  Impl& m = *impl_;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard hold(m.lock);
      if (m.conns.empty()) co_return;
      seen = m.conns_epoch.epoch();
    }
    co_await changed(m.conns_epoch, seen);
  }
}

void Engine::abort() {
  Impl& m = *impl_;
  for (auto& c : m.stop_taking(false)) {
    std::lock_guard hold(c->lock);
    m.remove(c);
  }
}

bool Engine::is_closed() const {
  std::lock_guard hold(impl_->lock);
  return impl_->closed;
}

Engine::Counters Engine::counters() const {
  std::lock_guard hold(impl_->lock);
  Counters out = impl_->counters;
  out.control_dropped = impl_->control_dropped.load();
  return out;
}

// --- connections --------------------------------------------------------------------------

namespace {

// Waits on the connection's events until `ready` (run under the connection's lock) gives a value.
template <class F>
auto wait_until(const std::shared_ptr<ConnState>& c, F ready) -> Task<typename std::invoke_result_t<F>::value_type> {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard hold(c->lock);
      if (auto r = ready()) co_return std::move(*r);
      seen = c->events.epoch();
    }
    co_await changed(c->events, seen);
  }
}

void release_handle(ConnState* c) {
  std::lock_guard hold(c->lock);
  if (--c->handles > 0) return;
  // Nobody can use the connection any more: close it like an application would.
  if (c->is_live()) {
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
    ++c->handles;
  }
  // The handle's own count: the last copy gone closes the connection.
  auto counter = std::shared_ptr<ConnState>(c.get(), [keep = c](ConnState* p) { release_handle(p); });
  conn_ = std::shared_ptr<ConnState>(counter, c.get());
}

Task<std::expected<void, CloseReason>> QuicConnection::handshake() const {
  auto c = conn_;
  auto ready = [c]() -> std::optional<std::expected<void, CloseReason>> {
    if (c->handshake_done && c->is_live()) return std::expected<void, CloseReason>{};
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
  if (c.datagrams_out.capacity == 0) return std::unexpected(SendDatagramError{K::kDisabled, {}});
  auto limit = Engine::Impl::datagram_limit(c);
  if (!limit) return std::unexpected(SendDatagramError{K::kUnsupportedByPeer, {}});
  if (data.size() > *limit || data.size() > c.datagrams_out.capacity) return std::unexpected(SendDatagramError{K::kTooLarge, {}});
  c.datagrams_out.push(data);
  c.want_tx();
  return {};
}

Task<std::expected<std::vector<std::uint8_t>, CloseReason>> QuicConnection::read_datagram() const {
  auto c = conn_;
  using R = std::expected<std::vector<std::uint8_t>, CloseReason>;
  auto ready = [c]() -> std::optional<R> {
    if (!c->datagrams_in.empty()) return R(c->datagrams_in.pop());
    if (!c->is_live()) return R(std::unexpected(c->reason.value_or(CloseReason{})));
    return std::nullopt;
  };
  co_return co_await wait_until(c, ready);
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  std::lock_guard hold(conn_->lock);
  return Engine::Impl::datagram_limit(*conn_);
}

std::uint64_t QuicConnection::stable_id() const { return conn_->id; }
bool QuicConnection::is_server() const { return conn_->server; }
netmon::SocketAddr QuicConnection::remote_address() const { return conn_->remote; }
const tls::QuicSession* QuicConnection::tls() const { return conn_->tls.get(); }
std::string QuicConnection::server_name() const { return conn_->server_name; }

void QuicConnection::set_on_closed(std::function<void(const CloseReason&)> f) const {
  std::unique_lock hold(conn_->lock);
  if (conn_->phase == ConnPhase::kClosed) {
    auto reason = conn_->reason.value_or(CloseReason{});
    hold.unlock();
    f(reason);
    return;
  }
  conn_->on_closed = std::move(f);
}

ConnStats QuicConnection::stats() const {
  std::lock_guard hold(conn_->lock);
  ConnStats out;
  if (!conn_->conn) return out;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_->conn, &st);
  out.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  out.lost = 0;
  return out;
}

// --- streams ------------------------------------------------------------------------------

std::int64_t SendStream::id() const { return stream_->id; }
std::int64_t RecvStream::id() const { return stream_->id; }

namespace {
StreamError lost(const ConnState& c) {
  return StreamError{StreamError::Kind::kConnectionLost, 0, c.reason.value_or(CloseReason{})};
}
bool closed_cleanly_by_peer(const ConnState& c) {
  return c.reason && c.reason->kind == CloseReason::Kind::kApplicationClosed && c.reason->code == 0;
}
}  // namespace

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
