// tokens.cpp: what answers no connection of ours and what proves an address: stateless resets
// keyed by the endpoint's reset key, version negotiation, Retry and refusals, sent from one
// bounded, rate-limited queue; the client's store of address-validation tokens.
#include <boost/asio/use_awaitable.hpp>

#include "core/heap_trim.hpp"
#include "core/log.hpp"
#include "peer/quic/internal/state.hpp"
#include "peer/runtime.hpp"

namespace yw::peer::quic {

void Engine::Impl::reset_token(const std::uint8_t* cid, std::size_t len, std::uint8_t* out) const {
  std::array<std::uint8_t, 32> tag{};
  reset_key->compute(std::span<const std::uint8_t>(cid, len), tag);
  std::memcpy(out, tag.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
}

bool Engine::Impl::take_room(bool retry) {
  if (!(retry ? retries : control).take(std::chrono::steady_clock::now())) {
    ++control_dropped;
    return false;
  }
  return true;
}

bool Engine::Impl::may_send_retry() {
  std::lock_guard hold(control_lock);
  return take_room(true);
}

// Queues a packet of no connection; false when the queue is full or the rate is spent.
bool Engine::Impl::send_packet(netmon::SocketAddr to, std::vector<std::uint8_t> data, bool retry) {
  bool start = false;
  {
    std::lock_guard hold(control_lock);
    // A Retry's room was taken before it was built.
    if (!retry && !take_room(false)) return false;
    (retry ? retries : control).queue.emplace_back(to, std::move(data));
    start = !control_sending;
    control_sending = true;
  }
  if (start && !runtime->spawn(send_control(self->shared_from_this()), "quic control sender")) {
    std::lock_guard hold(control_lock);
    control.queue.clear();
    retries.queue.clear();
    control_sending = false;
  }
  return true;
}

// The one sender of both queues, one of each in turn; ends when both are empty.
Task<void> Engine::Impl::send_control(std::shared_ptr<Engine> keep) {
  (void)keep;  // the engine outlives its sender
  for (;;) {
    std::pair<netmon::SocketAddr, std::vector<std::uint8_t>> next;
    {
      std::lock_guard hold(control_lock);
      if (control.queue.empty() && retries.queue.empty()) {
        control_sending = false;
        break;
      }
      retry_turn = !retry_turn;
      auto& from = (retry_turn && !retries.queue.empty()) || control.queue.empty() ? retries.queue : control.queue;
      next = std::move(from.front());
      from.pop_front();
    }
    netmon::udp::Transmit t{next.first, next.second, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
    co_await path->send(t);
    sent_since_trim.fetch_add(1, std::memory_order_relaxed);
  }
  trim_after_flood();
}

// A flood's packets are freed on the threads that happened to take them, and glibc keeps
// the freed blocks in each thread's arena: every identical flood grew the resident size by
// megabytes with nothing live. After many packets of no connection, at most every few
// seconds, the freed heap goes back to the system.
void Engine::Impl::trim_after_flood() {
  if (sent_since_trim.load(std::memory_order_relaxed) < kTrimAfterPackets) return;
  if (trim_heap(last_trim, kTrimInterval)) sent_since_trim = 0;
}

void Engine::Impl::put_token(const std::string& name, std::vector<std::uint8_t> token) {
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

std::optional<std::vector<std::uint8_t>> Engine::Impl::take_token(const std::string& name) {
  auto it = tokens.find(name);
  if (it == tokens.end() || it->second.empty()) return std::nullopt;
  auto t = std::move(it->second.back());
  it->second.pop_back();
  return t;
}

void Engine::Impl::send_version_negotiation(const netmon::SocketAddr& to, const ngtcp2_version_cid& vc) {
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

void Engine::Impl::send_stateless_reset(const netmon::SocketAddr& to, const ngtcp2_version_cid& vc, std::size_t received) {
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

void Engine::Impl::refuse_with(const std::shared_ptr<Attempt>& a, std::uint64_t code) {
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), a->version, &a->scid, &a->dcid, code, nullptr, 0);
  if (n <= 0) return;
  buf.resize(static_cast<std::size_t>(n));
  if (send_packet(a->remote, std::move(buf))) ++counters.refused;
}

// A Retry with a token that proves the client's address when it comes back. Its room in the
// queue and the rate is taken first: in a flood, a Retry that would be dropped costs no
// token or packet protection under the engine's lock.
void Engine::Impl::send_retry(const Attempt& a) {
  if (!may_send_retry()) return;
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
  if (send_packet(a.remote, std::move(buf), true)) ++counters.retries;
}

int Engine::Impl::get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user_data) {
  ConnState& c = of(user_data);
  cid->datalen = len;
  quic_random(cid->data, len);
  c.impl->reset_token(cid->data, len, token);
  if (auto self = c.weak_self.lock(); self && self->phase != ConnPhase::kClosed) c.impl->register_cid(self, cid_key(*cid));
  return 0;
}

int Engine::Impl::remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnState& c = of(user_data);
  auto key = cid_key(*cid);
  c.cids.erase(key);
  std::lock_guard hold(c.impl->lock);
  c.impl->by_cid.erase(key);
  return 0;
}

int Engine::Impl::recv_new_token(ngtcp2_conn*, const ngtcp2_vec* token, void* user_data) {
  ConnState& c = of(user_data);
  if (c.server_name.empty()) return 0;
  std::lock_guard hold(c.impl->lock);
  c.impl->put_token(c.server_name, std::vector<std::uint8_t>(token->base, token->base + token->len));
  return 0;
}

int Engine::Impl::recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  ConnState& c = of(user_data);
  c.reason = CloseReason::of(CloseReason::Kind::kReset);
  return 0;
}

}  // namespace yw::peer::quic
