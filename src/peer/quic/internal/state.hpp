// quic/internal/state.hpp: what the engine's files share: a connection's state, a stream's,
// an attempt's and the engine's tables, with the helpers they all use. Lock order: a
// connection's lock, then the engine's, then a connection's inbox or the control queue's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/async_wake.hpp"
#include "core/random.hpp"
#include "core/watchable.hpp"
#include "netmon/udp_types.hpp"
#include "peer/quic/engine.hpp"
#include "peer/quic/mem_pool.hpp"
#include "peer/tls/reset_key.hpp"

namespace yw::peer::quic {

namespace asio = boost::asio;

inline constexpr std::string_view kTarget = "yw_peer::quic";
inline constexpr std::size_t kCidLen = 16;
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kChunk = 64 * 1024;
// Unacknowledged and unsent bytes one stream may hold before its writer waits.
inline constexpr std::uint64_t kStreamSendBuffer = 4 * 1024 * 1024;
// The connection-level receive window: finite, so one peer cannot make us buffer without end.
inline constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxBufferedPerAttempt = 8;
inline constexpr std::size_t kMaxInbox = 1024;
inline constexpr std::uint64_t kMaxDatagramFrame = 65535;
inline constexpr std::size_t kTokenNames = 256;
// Freed heap goes back to the system after this many packets of no connection, at most once
// an interval.
inline constexpr std::uint64_t kTrimAfterPackets = 1024;
inline constexpr std::chrono::seconds kTrimInterval{5};
inline constexpr std::size_t kTokensPerName = 2;
inline constexpr auto kRetryTokenLife = std::chrono::seconds(10);
inline constexpr auto kRegularTokenLife = std::chrono::hours(1);
// Packets that answer no connection of ours (stateless resets, version negotiation, Retry,
// refusals) and a closing connection's repeated close wait in one bounded queue, sent by one
// task at a bounded rate: a flood of stray packets costs neither tasks nor memory without end.
inline constexpr std::size_t kControlQueue = 256;
inline constexpr double kControlPerSecond = 1000;
inline constexpr double kControlBurst = 100;
// Retries have a queue and a rate of their own, served in turn with the rest: a flood of
// Initials earns a flood of Retries, and a real client's must not wait behind it. A Retry is
// smaller than the Initial it answers, so its rate can be that of a flood.
inline constexpr std::size_t kRetryQueue = 1024;
inline constexpr double kRetryPerSecond = 20000;
inline constexpr double kRetryBurst = 2000;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
inline std::string cid_key(const ngtcp2_cid& c) { return cid_key(c.data, c.datalen); }
inline std::string_view cid_view(const std::uint8_t* data, std::size_t len) { return {reinterpret_cast<const char*>(data), len}; }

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
inline void quic_random(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) random_bytes(std::span<std::uint8_t>(dest, len));
}

inline ngtcp2_cid random_cid() {
  ngtcp2_cid c{};
  c.datalen = kCidLen;
  quic_random(c.data, kCidLen);
  return c;
}

inline void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { quic_random(dest, len); }

// ngtcp2's own allocations, from a pool per engine: a new connection makes many of them, and
// glibc served them from its bins slowly. ngtcp2 keeps the pointer, so each connection holds
// the pool too, which outlives all of them.
inline constexpr std::size_t kPoolCache = 8 * 1024 * 1024;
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

  void append(std::span<const std::uint8_t> data);
  // The unsent bytes as vectors, at most `max` of them.
  std::size_t unsent(ngtcp2_vec* vec, std::size_t max) const;
  void ack(std::uint64_t offset, std::uint64_t len);
  void push_received(const std::uint8_t* data, std::size_t len);
  // Up to `out.size()` bytes from the front.
  std::size_t take_received(std::span<std::uint8_t> out);
  bool wants_send() const;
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

// An address's share is counted twice: attempts that have proved the address (a Retry
// answered, a token kept) and those that have not. Spoofed Initials can fill only the second.
enum class AddressCount : std::uint8_t { kNone, kUnproved, kProved };
struct AddressShares {
  std::size_t unproved = 0, proved = 0;
  std::size_t& of(AddressCount kind) { return kind == AddressCount::kProved ? proved : unproved; }
};
struct AddressHold {
  netmon::IpAddr ip;
  AddressCount kind = AddressCount::kNone;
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
  // Where the last packet that ngtcp2 took came from: for a client, the real address (or
  // relay mapped address) behind its mapped remote.
  std::optional<netmon::SocketAddr> last_source;
  // A server that moved to its client's new address: where it came from, until ngtcp2 has
  // validated the new one (or that surely ended). A packet from there in the meantime would
  // hit ngtcp2 0.12's "migrated back" branch, whose assertion fails while it measures the MTU.
  std::optional<netmon::SocketAddr> validating_from;
  ngtcp2_tstamp validating_until = 0;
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
  // The client's address, and which of its counts, while its accepted attempt holds a place
  // of that address's share; kNone when it holds none.
  AddressHold counted_ip;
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
  AddressCount counted = AddressCount::kNone;  // which of its address's counts it holds
  ngtcp2_tstamp created = 0;
  std::vector<std::vector<std::uint8_t>> datagrams;
};

struct Engine::Impl {
  Engine* self = nullptr;
  std::shared_ptr<DatagramPath> path;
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
  std::map<netmon::IpAddr, AddressShares> per_address;
  // The control queue; its own lock, always taken last.
  std::mutex control_lock;
  // A queue of at most `limit` packets with a rate of its own, a token bucket: `per_second`
  // refills `tokens` up to `burst`.
  struct Lane {
    std::size_t limit;
    double per_second, burst, tokens;
    std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();
    std::deque<std::pair<netmon::SocketAddr, std::vector<std::uint8_t>>> queue{};
    // Room in the queue and a token of the rate, taken.
    bool take(std::chrono::steady_clock::time_point now) {
      if (queue.size() >= limit) return false;
      std::chrono::duration<double> since = now - refilled;
      refilled = now;
      tokens = std::min(burst, tokens + since.count() * per_second);
      if (tokens < 1) return false;
      tokens -= 1;
      return true;
    }
  };
  Lane control{kControlQueue, kControlPerSecond, kControlBurst, kControlBurst};
  Lane retries{kRetryQueue, kRetryPerSecond, kRetryBurst, kRetryBurst};
  bool control_sending = false;
  bool retry_turn = false;  // the sender alternates between the two queues

  void reset_token(const std::uint8_t* cid, std::size_t len, std::uint8_t* out) const;

  // Queues a packet of no connection; false when the queue is full or the rate is spent.
  // `retry`: a Retry, queued and counted apart, whose room `may_send_retry` has taken.
  bool send_packet(netmon::SocketAddr to, std::vector<std::uint8_t> data, bool retry = false);
  // Room in the queue and a token of the rate, taken; the drop counted when there is none.
  // Under `control_lock`.
  bool take_room(bool retry);
  // Taken before a Retry is built. Retries are built and queued only under the engine's lock,
  // so the room stays until it is queued.
  bool may_send_retry();

  // The one sender of the control queue; ends when the queue is empty.
  Task<void> send_control(std::shared_ptr<Engine> keep);
  std::atomic<std::uint64_t> control_dropped{0};
  std::atomic<std::uint64_t> sent_since_trim{0};
  std::atomic<std::chrono::steady_clock::rep> last_trim{0};
  void trim_after_flood();

  void put_token(const std::string& name, std::vector<std::uint8_t> token);
  std::optional<std::vector<std::uint8_t>> take_token(const std::string& name);

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  void fill_settings(ngtcp2_settings& s, const TransportSettings& t);
  void fill_params(ngtcp2_transport_params& p, const TransportSettings& t);

  std::shared_ptr<ConnState> make_conn(const netmon::SocketAddr& local, const netmon::SocketAddr& remote, bool server);

  void register_cid(const std::shared_ptr<ConnState>& c, const std::string& key);

  // The connection is gone: its ids, its timer's reason to run, its handles' waits.
  // Takes no new attempts from here on and drops the held ones (marked decided when
  // `decide_held`, so that dropping them later does nothing); the connections, to end next.
  std::set<std::shared_ptr<ConnState>> stop_taking(bool decide_held);

  void remove(const std::shared_ptr<ConnState>& c);

  // Largest datagram payload that fits one packet on the path and the peer's frame limit: a
  // short header with the longest connection id and packet number, the AEAD tag, and the
  // frame's type and length.
  static std::optional<std::size_t> datagram_limit(ConnState& c);

  ngtcp2_tstamp three_pto(ConnState& c);

  // Enters the closing period with our CONNECTION_CLOSE, kept for repeats.
  void close_conn(const std::shared_ptr<ConnState>& c, ngtcp2_connection_close_error ccerr, CloseReason why);

  CloseReason liberr_reason(ConnState& c, int rv, ngtcp2_connection_close_error& ccerr);

  void fail_conn(const std::shared_ptr<ConnState>& c, int rv);

  // The peer closed: its reason, then the draining period.
  void peer_closed(const std::shared_ptr<ConnState>& c);

  void read_packet(const std::shared_ptr<ConnState>& c, std::span<const std::uint8_t> data, netmon::udp::Ecn ecn,
                   ngtcp2_tstamp ts, const netmon::SocketAddr& from);

  // The connection's current path as ngtcp2 has it: a validated migration moves it.
  void follow_path(ConnState& c);

  // Where ngtcp2 put a packet: the connection's path, or another it probes.
  netmon::SocketAddr destination(const ConnState& c, const ngtcp2_path& p);

  // Queued for the connection's strand; read there once its writer runs.
  void deliver(const std::shared_ptr<ConnState>& c, std::span<const std::uint8_t> data, netmon::udp::Ecn ecn,
               const netmon::SocketAddr& from);

  void drain(const std::shared_ptr<ConnState>& c);

  void on_datagram(const netmon::SocketAddr& local, const netmon::SocketAddr& remote, std::span<const std::uint8_t> data,
                   netmon::udp::Ecn ecn);

  void send_version_negotiation(const netmon::SocketAddr& to, const ngtcp2_version_cid& vc);

  void send_stateless_reset(const netmon::SocketAddr& to, const ngtcp2_version_cid& vc, std::size_t received);

  void refuse_with(const std::shared_ptr<Attempt>& a, std::uint64_t code);

  // A Retry with a token that proves the client's address when it comes back.
  void send_retry(const Attempt& a);

  std::size_t address_count(const netmon::IpAddr& ip, AddressCount kind);
  void count_address(const AddressHold& hold);
  void uncount_address(const AddressHold& hold);
  void uncount(Attempt& a);

  // Attempts left undecided for longer than a handshake may take are dropped, so nobody can
  // hold the places of the undecided by sending Initials and walking away.
  void expire_attempts(ngtcp2_tstamp now);

  // Out of the queue for good; `forget` also stops holding its packets.
  void decide(const std::shared_ptr<Attempt>& a);
  void forget(const std::shared_ptr<Attempt>& a);
  void drop_pending(const std::shared_ptr<Attempt>& a);

  // Packets of everything ngtcp2 has to send now, in batches of equal-sized datagrams.
  std::vector<Batch> write_packets(const std::shared_ptr<ConnState>& c, bool& more);

  Task<void> writer(std::shared_ptr<ConnState> c);

  static ConnState& of(void* user_data);

  static int handshake_completed(ngtcp2_conn*, void* user_data);

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                              std::size_t len, void* user_data, void*);

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data);

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void*);

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data);

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data, void*);

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*);

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*);

  static int extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data);
  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*);

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user_data);

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);

  static int handshake_confirmed(ngtcp2_conn*, void* user_data);
  static int path_validation(ngtcp2_conn*, std::uint32_t flags, const ngtcp2_path* path,
                             ngtcp2_path_validation_result res, void* user_data);

  void run_closing_later(const std::shared_ptr<ConnState>& c);

  static int recv_new_token(ngtcp2_conn*, const ngtcp2_vec* token, void* user_data);

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data);

  void init_callbacks();

  void start_writer(const std::shared_ptr<ConnState>& c);
};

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

}  // namespace yw::peer::quic
