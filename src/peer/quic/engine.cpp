// engine.cpp: the endpoint's side of the engine: demultiplexing datagrams by connection id,
// holding a new client's attempt until the application decides, the caps on attempts and
// handshakes, the connection table, and the engine's public operations.
#include "peer/quic/engine.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "peer/quic/internal/state.hpp"
#include "peer/runtime.hpp"

namespace yw::peer::quic {

// The TLS side holds only the `ConnState` pointer that `connect` and `accept` pass as user data,
// and asks here for the ngtcp2 connection when it needs it. Both create `conn` before the session,
// so the pointer is set by then.
ngtcp2_conn* Engine::Impl::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// Shared by `connect` and `accept`. The time-outs arrive in milliseconds and ngtcp2 counts in
// nanoseconds, hence the multiplication: an initial RTT of 100 becomes 100,000,000. `initial_ts`
// must come from the same clock as the later timestamps, which is why both use `now_ts`.
void Engine::Impl::fill_settings(ngtcp2_settings& s, const TransportSettings& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = static_cast<ngtcp2_duration>(t.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_tx_udp_payload_size = t.mtu_upper_bound;
  s.max_stream_window = t.stream_receive_window;
  // The ceiling up to which ngtcp2 may widen the connection window. `fill_params` offers the same
  // minimum as the initial window, so the two must change together: a `receive_window` of 32 MiB
  // gives 16 MiB in both places, one of 8 MiB gives 8 MiB.
  s.max_window = std::min<std::uint64_t>(t.receive_window, kConnectionWindow);
  // Bounded apart from the idle time-out: a handshake holds one of the few handshake places.
  s.handshake_timeout = static_cast<ngtcp2_duration>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  s.rand_ctx.native_handle = nullptr;
}

void Engine::Impl::fill_params(ngtcp2_transport_params& p, const TransportSettings& t) {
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

// Builds the state without entering it in any table, so the caller can fill it in without the
// connection's lock. The engine's lock is taken just for the id counter.
std::shared_ptr<ConnState> Engine::Impl::make_conn(const netmon::SocketAddr& local, const netmon::SocketAddr& remote, bool server) {
  auto c = std::make_shared<ConnState>();
  c->weak_self = c;
  // The strong reference keeps the engine alive as long as the connection, which is what makes the
  // raw `impl` pointer below valid for that time.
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
  // The path points into the address storage of this same object. A `ConnState` must therefore
  // stay where it was allocated and never be copied into another.
  c->path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->local_ss);
  c->path.local.addrlen = ll;
  c->path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_ss);
  c->path.remote.addrlen = rl;
  return c;
}

void Engine::Impl::register_cid(const std::shared_ptr<ConnState>& c, const std::string& key) {
  std::lock_guard hold(lock);
  // An id already in the table is taken over by `c`. The copy in `cids` is what lets `remove` find
  // the table entries again without searching the whole map.
  by_cid[key] = c;
  c->cids.insert(key);
}

// The connection is gone: its ids, its timer's reason to run, its handles' waits.
// Takes no new attempts from here on and drops the held ones (marked decided when
// `decide_held`, so that dropping them later does nothing); the connections, to end next.
std::set<std::shared_ptr<ConnState>> Engine::Impl::stop_taking(bool decide_held) {
  // Everything happens under one hold of the engine's lock, so `on_datagram` sees either an open
  // engine with its tables or a closed one without held attempts. The returned set is a copy:
  // callers go through it after the lock is released, while `remove` erases from `conns`.
  std::lock_guard hold(lock);
  closed = true;
  if (decide_held)
    for (auto& a : queue) a->decided = true;
  // Shares go back before the map is cleared, since the attempts are found through it. One that
  // `accept` is working on already has `counted` at `kNone`, so its share is not given back twice.
  for (auto& [key, a] : pending) uncount(*a);
  queue.clear();
  pending.clear();
  // Wakes the tasks waiting in `next_incoming`, which then see `closed` and return null.
  incoming_epoch.modify([](std::uint64_t& n) { ++n; });
  return conns;
}

// Call it with the connection's lock held; the engine's lock is taken inside, which keeps the lock
// order. The phase test makes a second call harmless, so the handshake place and the address share
// are given back once.
void Engine::Impl::remove(const std::shared_ptr<ConnState>& c) {
  if (c->phase == ConnPhase::kClosed) return;
  c->phase = ConnPhase::kClosed;
  {
    std::lock_guard hold(lock);
    for (auto& k : c->cids) {
      auto it = by_cid.find(k);
      // An id may have been registered for another connection since, so the entry goes only if it
      // still points to this one.
      if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    if (c->counted_handshaking) --handshaking;
    uncount_address(c->counted_ip);
    conns.erase(c);
  }
  c->cids.clear();
  c->counted_handshaking = false;
  c->counted_ip = {};
  if (!c->reason) c->reason = CloseReason::of(CloseReason::Kind::kLocallyClosed);
  if (c->conn) {
    // The ngtcp2 connection was given the session's native handle, so it is deleted before the
    // session. Clearing `conn` keeps later code from using the freed pointer.
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
  }
  c->tls.reset();
  // Streams are marked closed before `wake`, so that a waiter that looks again finds the final
  // state. `want_tx` then cancels the writer's timer if it is asleep.
  for (auto& [id, s] : c->streams) s->closed = true;
  c->wake();
  c->want_tx();
  conns_epoch.modify([](std::uint64_t& n) { ++n; });
  if (c->on_closed) {
    // Moved out first, so the callback runs at most once and may replace `on_closed` itself. The
    // engine's lock taken above is released by now, but the connection's lock is still the
    // caller's.
    auto f = std::move(c->on_closed);
    f(*c->reason);
  }
}

// Queued for the connection's strand; read there once its writer runs.
void Engine::Impl::deliver(const std::shared_ptr<ConnState>& c, std::span<const std::uint8_t> data, netmon::udp::Ecn ecn,
             const netmon::SocketAddr& from) {
  // The receive side takes just the inbox lock, never the connection's, so a connection busy with
  // a long read does not hold up datagrams for the others.
  std::lock_guard hold(c->inbox_lock);
  // A connection that falls this far behind loses datagrams, as a full socket buffer would.
  if (c->inbox.size() >= kMaxInbox) return;
  ConnState::Inbound in;
  if (!c->inbox_spare.empty()) {
    in = std::move(c->inbox_spare.back());
    c->inbox_spare.pop_back();
  }
  // `assign` reuses the capacity of a spare buffer, so in steady traffic a datagram is copied
  // without a new allocation.
  in.data.assign(data.begin(), data.end());
  in.ecn = ecn;
  in.from = from;
  c->inbox.push_back(std::move(in));
  // One posted `drain` takes whatever has gathered by the time it runs, so a second is not posted
  // while one is due. Without a strand the writer has not started, and the datagrams just wait.
  if (c->drain_posted || !c->strand) return;
  c->drain_posted = true;
  asio::post(*c->strand, [w = c->weak_self] {
    if (auto conn = w.lock()) conn->impl->drain(conn);
  });
}

void Engine::Impl::drain(const std::shared_ptr<ConnState>& c) {
  std::vector<ConnState::Inbound> batch;
  {
    std::lock_guard hold(c->inbox_lock);
    // The swap and the cleared flag belong to one hold of the lock: a datagram arriving right
    // after finds the flag down and posts a new `drain`. Cleared any later, that datagram could
    // sit in the inbox with nobody due to read it.
    batch.swap(c->inbox);
    c->drain_posted = false;
  }
  {
    // The inbox lock is free while the batch is read, so new datagrams can still be queued. The
    // waiters are woken once, after the whole batch.
    std::lock_guard hold(c->lock);
    // One clock reading for the batch: they were all queued by the time it is taken.
    ngtcp2_tstamp ts = now_ts();
    for (auto& in : batch) read_packet(c, in.data, in.ecn, ts, in.from);
    c->flush_wake();
  }
  // The buffers go back for `deliver` to reuse, up to 1024 / 4 = 256 of them; the rest of a large
  // burst is freed with `batch`.
  std::lock_guard hold(c->inbox_lock);
  for (auto& in : batch)
    if (c->inbox_spare.size() < kMaxInbox / 4) c->inbox_spare.push_back(std::move(in));
}

void Engine::Impl::on_datagram(const netmon::SocketAddr& local, const netmon::SocketAddr& remote, std::span<const std::uint8_t> data,
                 netmon::udp::Ecn ecn) {
  // The engine's lock is held to the end except on the way into `deliver`. The limits tested below
  // therefore still hold when the attempt is entered, and Retries are built under this lock as
  // their queue requires.
  std::unique_lock hold(lock);
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  // A short header does not carry the length of its connection id, so it is read as `kCidLen`
  // bytes. That works because the ids we hand out have exactly that length.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (closed) return;
    send_version_negotiation(remote, vc);
    return;
  }
  if (rv != 0) return;
  auto it = by_cid.find(cid_view(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // A copy of the pointer, since the iterator may go stale once the lock is released and another
    // thread changes the table.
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
    // The first Initial counts too, so at most seven more are kept with it; further ones are
    // dropped. During `accept` the attempt is still listed here, and what is added reaches the
    // connection's inbox with the rest.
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
  // The id the client chose first. It equals `dcid` unless a valid Retry token shows that the
  // client began with another one.
  a->odcid = hd.dcid;
  if (hd.token.len > 0) {
    const std::uint8_t* t = hd.token.base;
    auto* sa = reinterpret_cast<const ngtcp2_sockaddr*>(&a->remote_ss);
    if (t[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      ngtcp2_cid odcid;
      // The token is checked against the client's address, the version, the id our Retry gave and
      // its age of at most ten seconds. On success it yields the id of the client's very first
      // Initial.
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
      // Unlike a bad Retry token, one that fails here is not answered with a refusal: the client
      // goes on as if it had sent none, with its address unproved.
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
  // An address's share is counted apart for attempts that proved it and those that did not:
  // spoofed Initials carrying a real client's address fill only the unproved count, never
  // the share of the client, which answers a Retry; and a host that did prove its address
  // holds no more than its own share, however many connection ids it starts with.
  AddressCount kind = a->validated ? AddressCount::kProved : AddressCount::kUnproved;
  std::size_t same_address = address_count(remote.ip, kind);
  if (pending.size() >= config.max_pending_incoming || same_address >= config.max_attempts_per_address) {
    // The sweep walks all pending attempts, so it runs only when a limit is reached. It may free
    // places of this same address, hence the second count.
    expire_attempts(now);
    same_address = address_count(remote.ip, kind);
  }
  // Past the threshold, or past its address's share, a client must prove its address first:
  // a Retry costs us no state, and spoofed sources never come back with its token.
  if (!a->validated && pending.size() + handshaking >= config.retry_above) {
    log::debug(kTarget, "sending retry: many handshakes pending", {{"remote", remote.to_string()}});
    // The attempt was never entered in a table and is freed on return. With the default threshold
    // of 64, 40 pending attempts and 24 handshakes are enough to get here.
    send_retry(*a);
    return;
  }
  // The count is the one after the sweep. With the default of 16, an address with 16 unproved
  // attempts gets a Retry for the next, and when the token comes back that client is counted among
  // the proved ones.
  if (same_address >= config.max_attempts_per_address) {
    if (!a->validated) {
      log::debug(kTarget, "sending retry: many attempts from one address", {{"remote", remote.to_string()}});
      send_retry(*a);
    } else {
      // Only the host itself can be over its proved share: spoofers cannot prove an address.
      log::debug(kTarget, "refusing connection: many proved attempts from one address", {{"remote", remote.to_string()}});
      refuse_with(a, NGTCP2_CONNECTION_REFUSED);
    }
    return;
  }
  // With the default limits an unproved client is sent a Retry long before 256 pending attempts or
  // 128 handshakes, so those two limits are met by proved clients. The connection limit can stop
  // either kind.
  if (pending.size() >= config.max_pending_incoming || handshaking >= config.max_handshaking ||
      conns.size() >= config.max_connections) {
    log::debug(kTarget, "refusing connection: too many pending", {{"remote", remote.to_string()}});
    refuse_with(a, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  a->datagrams.emplace_back(data.begin(), data.end());
  // The key is the id the client now sends to, so its repeated Initials find this entry above. The
  // map and the queue hold the same attempt; the queue is the order in which `next_incoming` hands
  // them out.
  pending.emplace(cid_key(vc.dcid, vc.dcidlen), a);
  queue.push_back(a);
  // The kind is remembered, so `uncount` later takes one from the very share that was raised here.
  a->counted = kind;
  count_address({remote.ip, kind});
  incoming_epoch.modify([](std::uint64_t& n) { ++n; });
}

std::size_t Engine::Impl::address_count(const netmon::IpAddr& ip, AddressCount kind) {
  auto it = per_address.find(ip);
  return it == per_address.end() ? 0 : it->second.of(kind);
}

void Engine::Impl::count_address(const AddressHold& hold) {
  if (hold.kind != AddressCount::kNone) ++per_address[hold.ip].of(hold.kind);
}

void Engine::Impl::uncount_address(const AddressHold& hold) {
  auto it = per_address.find(hold.ip);
  // Nothing to give back for a hold of kind `kNone`, which is what a connection that holds no
  // share carries.
  if (hold.kind == AddressCount::kNone || it == per_address.end()) return;
  auto& n = it->second.of(hold.kind);
  if (n > 0) --n;
  // Entries that reach zero on both sides are erased, so the map grows with the addresses that
  // hold something now, not with those ever seen.
  if (it->second.unproved == 0 && it->second.proved == 0) per_address.erase(it);
}

void Engine::Impl::uncount(Attempt& a) {
  // The exchange leaves `kNone` behind, so an attempt that is uncounted again changes nothing.
  uncount_address({a.remote.ip, std::exchange(a.counted, AddressCount::kNone)});
}

// Attempts left undecided for longer than a handshake may take are dropped, so nobody can
// hold the places of the undecided by sending Initials and walking away.
void Engine::Impl::expire_attempts(ngtcp2_tstamp now) {
  ngtcp2_tstamp life = static_cast<ngtcp2_tstamp>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  for (auto it = pending.begin(); it != pending.end();) {
    auto& a = it->second;
    // A decided attempt still in the map is being accepted, and `accept` takes it out itself. With
    // the default time-out of 10,000 ms, `life` is 10,000,000,000 ns.
    if (a->decided || now - a->created < life) {
      ++it;
      continue;
    }
    // The application may already hold this attempt from `next_incoming`; the mark makes its later
    // `accept` or `retry` fail and its `refuse` or `ignore` do nothing.
    a->decided = true;
    a->datagrams.clear();
    std::erase(queue, a);
    uncount(*a);
    // Last, because `a` refers to the pointer inside this entry.
    it = pending.erase(it);
  }
}

// Out of the queue for good; `forget` also stops holding its packets.
void Engine::Impl::decide(const std::shared_ptr<Attempt>& a) {
  a->decided = true;
  std::erase(queue, a);
}

void Engine::Impl::forget(const std::shared_ptr<Attempt>& a) {
  decide(a);
  drop_pending(a);
  uncount(*a);
}

void Engine::Impl::drop_pending(const std::shared_ptr<Attempt>& a) {
  auto it = pending.find(cid_view(a->dcid.data, a->dcid.datalen));
  // Compared by identity: the same id may by now belong to a newer attempt, which must stay.
  if (it != pending.end() && it->second == a) pending.erase(it);
}

void Engine::Impl::init_callbacks() {
  // One table serves both roles and is filled once, before the first connection is made. The
  // `ngtcp2_crypto_` entries do the cryptography; the others are the engine's own and keep its
  // streams, ids and waiters in step.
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
  cb.path_validation = path_validation;
  cb.recv_stateless_reset = recv_stateless_reset;
}

void Engine::Impl::start_writer(const std::shared_ptr<ConnState>& c) {
  // When the runtime takes no more tasks nothing would drive the connection, so it is removed at
  // once. The caller holds the connection's lock, as `remove` needs, and its handle then refers to
  // a closed connection.
  if (!runtime->spawn(writer(c), "quic connection writer")) {
    c->reason = CloseReason::of(CloseReason::Kind::kLocallyClosed);
    remove(c);
  }
}

std::shared_ptr<Engine> Engine::create(std::shared_ptr<DatagramPath> path, std::shared_ptr<Runtime> runtime,
                                       EngineConfig config) {
  auto e = std::shared_ptr<Engine>(new Engine());
  e->impl_ = std::make_unique<Impl>();
  Impl& m = *e->impl_;
  // A plain pointer, since the engine owns this object; a shared one would keep the engine alive
  // for ever.
  m.self = e.get();
  m.path = std::move(path);
  m.runtime = std::move(runtime);
  m.config = std::move(config);
  // Drawn anew for each engine, so Retry and address tokens sealed by another engine or an earlier
  // run do not verify here.
  random_bytes(m.token_secret);
  m.reset_key = std::make_unique<ResetKey>(ResetKey::generate());
  m.init_callbacks();
  return e;
}

// Defined here because `Impl` is only declared in the header, and destroying it needs the full
// type.
Engine::~Engine() = default;

void Engine::start() {
  // The engine holds the path and the path holds this receiver, so a strong pointer would form a
  // cycle. Datagrams that arrive after the engine is gone are dropped.
  std::weak_ptr<Engine> weak = weak_from_this();
  impl_->path->start_receiving([weak](const netmon::SocketAddr& local, const netmon::SocketAddr& remote,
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
  auto local = m.path->local_addr_for(destination);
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
    // Points into `token`, which must live until `ngtcp2_conn_client_new` below has returned.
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
    // `ConnState` does not free `conn` when it is destroyed, so an exit before the connection is
    // in the tables has to do it.
    ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    return std::unexpected(session.error().message());
  }
  c->tls = std::move(*session);
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls->native_handle());
  std::lock_guard conn_hold(c->lock);
  {
    std::lock_guard hold(m.lock);
    // `close` or `abort` may have run while the connection was built without the lock. Inserted
    // now, it would be missing from the set they went through, and nobody would end it.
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
        // The attempt leaves the queue but stays in `pending`: it keeps its place and its address
        // share, gathers datagrams and can still expire until the application decides.
        m.queue.pop_front();
        co_return a;
      }
      // Read under the lock that guarded the empty queue, so an attempt queued before the wait
      // begins has already moved the epoch and the wait ends at once.
      seen = m.incoming_epoch.epoch();
    }
    co_await changed(m.incoming_epoch, seen);
  }
}

std::expected<QuicConnection, std::string> Engine::accept(const std::shared_ptr<Attempt>& a) {
  Impl& m = *impl_;
  std::vector<std::string> alpns;
  AddressHold counted;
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
    counted = {a->remote.ip, std::exchange(a->counted, AddressCount::kNone)};  // the connection's from here, like the slot
    alpns = m.config.alpns;
  }
  // Undoes what was taken above when building fails. After success it must not run, because
  // `counted_handshaking` and `counted_ip` then leave the giving back to `remove`.
  auto give_back = [&m, &a, counted] {
    std::lock_guard hold(m.lock);
    --m.handshaking;
    m.uncount_address(counted);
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
  // The client compares these ids with what it saw. If it began with id A and our Retry gave it B,
  // then `odcid` is A and `dcid` is B, and both must be reported; without a Retry only A exists.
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
  c->counted_ip = counted;
  {
    // One step for the receive loop: the held datagrams first in the queue, then the ids
    // that let later ones in.
    std::lock_guard hold(m.lock);
    {
      // Placed in the inbox while the engine's lock is held, so `on_datagram` cannot find the
      // connection by id and put a later datagram ahead of these.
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
  // A validated attempt is left undecided, so the application can still accept, refuse or ignore
  // it after getting false.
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
  // The engine's lock is released before the first connection's lock is taken, as the lock order
  // demands. `close_conn` may in turn need the engine's lock.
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
      // Taken under the same lock as the test for emptiness, so a `remove` that comes between the
      // test and the wait is not missed.
      seen = m.conns_epoch.epoch();
    }
    co_await changed(m.conns_epoch, seen);
  }
}

void Engine::abort() {
  Impl& m = *impl_;
  // Held attempts stay undecided here, so an `accept` called later finds the engine closed,
  // forgets the attempt and reports that the endpoint is stopping.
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
  // Kept as an atomic outside the other counters, so it is filled in separately and may be
  // slightly newer than they are.
  out.control_dropped = impl_->control_dropped.load();
  return out;
}

}  // namespace yw::peer::quic
