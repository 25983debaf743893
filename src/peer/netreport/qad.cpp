/*
 * Learns this endpoint's public address and round-trip time by sending signed UDP requests to a
 * relay, which answers with the address it saw. run_qad_probe resolves the relay, lets
 * QadClient::ask resend until an answer matches one of its nonces, and wraps the result in a
 * QadConn. There refresh_loop keeps asking and publishes address changes, until it is cancelled or
 * too many answers in a row are lost. Answers come in on the client's sockets or, with a carrier,
 * through take_answer; both paths look up the waiting ask in `pending`.
 */
#include "peer/netreport/qad.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "core/random.hpp"
#include "peer/netreport/internal.hpp"

namespace yw::peer::netreport {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace wire {
namespace {

// Put in front of the signed bytes so that a signature the same key made for another purpose does
// not verify here. Both sides need the identical text, so changing it breaks every exchange with
// an older peer.
constexpr std::string_view kContext = "yarro-wells address discovery v1";
constexpr std::size_t kHead = 6;  // magic, version, type

// Writes the highest byte first: 0x0102 becomes six zero bytes, then 01 and 02. `s` is signed so
// that the loop can end by going below zero.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The length is tested first; the reads of the magic and of bytes 4 and 5 depend on it.
bool head_ok(std::span<const std::uint8_t> p, std::uint8_t type) {
  return p.size() >= kHead && std::equal(kMagic.begin(), kMagic.end(), p.begin()) && p[4] == kVersion && p[5] == type;
}

}  // namespace

// Builds the bytes that are signed and verified; encode_request and parse_request both use it so
// that they cannot drift apart. The fields after the context have fixed lengths and need no
// separators.
std::vector<std::uint8_t> signed_part(const Nonce& nonce, const EndpointId& sender, std::uint64_t unix_ms) {
  std::vector<std::uint8_t> out(kContext.begin(), kContext.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sender.bytes().begin(), sender.bytes().end());
  put_u64(out, unix_ms);
  return out;
}

// Layout by offset: magic 0, version 4, type 5, nonce 6, sender 22, time 54, signature 62 to 125.
// parse_request reads the same offsets as plain numbers, so a change here has to be made there
// too.
std::vector<std::uint8_t> encode_request(const SecretKey& key, const Nonce& nonce, std::uint64_t unix_ms) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(kVersion);
  out.push_back(kRequest);
  out.insert(out.end(), nonce.begin(), nonce.end());
  const auto& id = key.public_key().bytes();
  out.insert(out.end(), id.begin(), id.end());
  put_u64(out, unix_ms);
  auto signature = key.sign(signed_part(nonce, key.public_key(), unix_ms));
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

std::optional<Request> parse_request(std::span<const std::uint8_t> p) {
  // Longer requests (padding of a later version) are read up to their known part.
  if (p.size() < kRequestLen || !head_ok(p, kRequest)) return std::nullopt;
  // The sender's key comes from the packet itself, so a valid signature proves that the sender
  // holds that key, not that it is a known one.
  auto sender = PublicKey::from_bytes(p.subspan(22, 32));
  if (!sender) return std::nullopt;
  Request r{.sender = *sender};
  std::copy_n(p.begin() + 6, 16, r.nonce.begin());
  // Shifts the eight bytes in with the highest first, the reverse of put_u64.
  for (int i = 0; i < 8; ++i) r.unix_ms = (r.unix_ms << 8) | p[54 + i];
  std::copy_n(p.begin() + 62, 64, r.signature.begin());
  auto message = signed_part(r.nonce, r.sender, r.unix_ms);
  // The signature covers the rebuilt message, so a changed nonce, sender or time makes the request
  // fail. Padding behind the known part is not covered.
  if (crypto_sign_verify_detached(r.signature.data(), message.data(), message.size(), r.sender.bytes().data()) != 0)
    return std::nullopt;
  return r;
}

// An IPv4 answer is 23 + 4 + 2 = 29 bytes long and an IPv6 one 41. The scope of an IPv6 address is
// not sent.
std::vector<std::uint8_t> encode_answer(const Nonce& nonce, const netmon::SocketAddr& observed) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(kVersion);
  out.push_back(kAnswer);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.push_back(observed.ip.is_v4() ? 4 : 6);
  const auto& bytes = observed.ip.bytes;
  out.insert(out.end(), bytes.begin(), bytes.begin() + (observed.ip.is_v4() ? 4 : 16));
  // The port goes high byte first: 51820 is 0xCA6C and is sent as CA 6C.
  out.push_back(static_cast<std::uint8_t>(observed.port >> 8));
  out.push_back(static_cast<std::uint8_t>(observed.port));
  return out;
}

// Unlike a request, an answer must have exactly the length its family byte calls for, so padded
// answers are refused. It carries no signature; `take` matches it by its nonce.
std::optional<Answer> parse_answer(std::span<const std::uint8_t> p) {
  if (!head_ok(p, kAnswer) || p.size() < 23) return std::nullopt;
  Answer a;
  std::copy_n(p.begin() + 6, 16, a.nonce.begin());
  const std::uint8_t family = p[22];
  // Length 0 marks an unknown family, which the next check turns away before an address byte is
  // read.
  const std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
  if (len == 0 || p.size() != 23 + len + 2) return std::nullopt;
  if (len == 4) {
    a.observed.ip = netmon::IpAddr::v4(p[23], p[24], p[25], p[26]);
  } else {
    std::array<std::uint8_t, 16> b{};
    std::copy_n(p.begin() + 23, 16, b.begin());
    a.observed.ip = netmon::IpAddr::v6(b);
  }
  a.observed.port = static_cast<std::uint16_t>((p[23 + len] << 8) | p[24 + len]);
  return a;
}

}  // namespace wire

namespace {

// ::ffff:a.b.c.d becomes a.b.c.d with the same port.
netmon::SocketAddr plain_form(netmon::SocketAddr a) {
  // A relay that serves IPv4 through an IPv6 socket sees its clients in mapped form. Without this
  // step the same address would compare unequal to its plain form.
  const auto& b = a.ip.bytes;
  if (!a.ip.is_v4() && std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF)
    return netmon::SocketAddr{netmon::IpAddr::v4(b[12], b[13], b[14], b[15]), a.port};
  return a;
}

// The scope goes along for IPv6, since a link-local address cannot be reached without it.
udp::endpoint to_endpoint(const netmon::SocketAddr& a) {
  if (a.ip.is_v4()) return {asio::ip::address_v4({a.ip.bytes[0], a.ip.bytes[1], a.ip.bytes[2], a.ip.bytes[3]}), a.port};
  return {asio::ip::address_v6(a.ip.bytes, a.scope_id), a.port};
}

netmon::SocketAddr from_endpoint(const udp::endpoint& e) {
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    return {netmon::IpAddr::v4(b[0], b[1], b[2], b[3]), e.port()};
  }
  auto v6 = e.address().to_v6();
  netmon::SocketAddr out{netmon::IpAddr::v6(v6.to_bytes()), e.port()};
  out.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  return out;
}

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Observation)>;

// Wall-clock time, used only for the signed field. Round trips are measured with Clock, so setting
// the system time does not distort them.
std::uint64_t unix_ms_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Shared by the client, its receivers and each running ask, so it outlives the QadClient object
// until the last of them has ended.
struct QadClient::Impl {
  Impl(SecretKey k, asio::any_io_executor e, Options o) : key(std::move(k)), executor(std::move(e)), options(o) {}
  SecretKey key;
  asio::any_io_executor executor;
  Options options;
  std::optional<udp::socket> v4, v6;
  Carrier carrier;  // set: no sockets of our own
  std::mutex lock;
  // One entry stands for one request sent. The requests of one ask share a channel, but each keeps
  // its own send time, so a late answer is measured against the request it belongs to.
  struct Pending {
    std::shared_ptr<AnswerChannel> channel;
    Clock::time_point sent;
  };
  std::map<wire::Nonce, Pending> pending;  // under `lock`
  CancelToken stop;

  Task<void> receive(udp::socket& socket) {
    // Ample for the longest answer of 41 bytes. A longer datagram is cut to the buffer and then
    // fails the exact length check.
    std::array<std::uint8_t, 128> buffer{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      // `stop` is tested as well because a receiver may be in its pause below while the socket is
      // closed; its next receive then fails with another error than operation_aborted.
      if (ec == asio::error::operation_aborted || stop.is_cancelled()) co_return;
      if (ec) {
        // A refused send (ICMP) shows here on Linux; the socket itself is still good.
        co_await sleep_until(Clock::now() + std::chrono::milliseconds(10));
        continue;
      }
      take(std::span<const std::uint8_t>(buffer.data(), n));
    }
  }

  // Returns true only for an answer to a request that is still open. The entry is erased on the
  // first match, so a duplicate of the answer gives false. The lock is needed because take_answer
  // may be called from outside the executor.
  bool take(std::span<const std::uint8_t> datagram) {
    auto answer = wire::parse_answer(datagram);
    if (!answer) return false;
    std::lock_guard hold(lock);
    auto found = pending.find(answer->nonce);
    if (found == pending.end()) return false;
    Observation seen{plain_form(answer->observed), std::chrono::duration_cast<Latency>(Clock::now() - found->second.sent)};
    // try_send does not block under the lock. When the channel already holds an answer this one is
    // dropped, which loses nothing, as the ask takes just one.
    found->second.channel->try_send(boost::system::error_code{}, seen);
    pending.erase(found);
    return true;
  }
};

// Opens no sockets: requests leave through `carrier`, and whoever receives the datagrams has to
// hand them to take_answer, or each ask goes on resending until it is cancelled.
std::shared_ptr<QadClient> QadClient::over(SecretKey key, asio::any_io_executor executor, Options options, Carrier carrier) {
  auto impl = std::make_shared<Impl>(std::move(key), asio::make_strand(executor), options);
  impl->carrier = std::move(carrier);
  return std::shared_ptr<QadClient>(new QadClient(impl));
}

bool QadClient::take_answer(std::span<const std::uint8_t> datagram) { return impl_->take(datagram); }

// IPv4 is required and IPv6 optional: a failure on the first ends the bind with an error, one on
// the second is logged and leaves `v6` empty.
std::expected<std::shared_ptr<QadClient>, std::string> QadClient::bind(SecretKey key, asio::any_io_executor executor,
                                                                       Options options) {
  auto impl = std::make_shared<Impl>(std::move(key), asio::make_strand(executor), options);
  boost::system::error_code ec;
  // Without a wish of the caller's, the socket listens on every interface at a port chosen by the
  // system; local_addr tells which.
  auto v4_at = options.bind_v4.value_or(netmon::SocketAddr{netmon::IpAddr::v4(0, 0, 0, 0), 0});
  impl->v4.emplace(impl->executor);
  impl->v4->open(udp::v4(), ec);
  if (!ec) impl->v4->bind(to_endpoint(v4_at), ec);
  if (ec) return std::unexpected("cannot bind the IPv4 discovery socket: " + ec.message());
  auto v6_at = options.bind_v6.value_or(netmon::SocketAddr{netmon::IpAddr::v6({}), 0});
  impl->v6.emplace(impl->executor);
  impl->v6->open(udp::v6(), ec);
  // Has to come before the bind. It keeps IPv4 traffic off this socket and lets both sockets use
  // the same port number.
  if (!ec) impl->v6->set_option(asio::ip::v6_only(true), ec);
  if (!ec) impl->v6->bind(to_endpoint(v6_at), ec);
  if (ec) {
    log::debug(kTarget, "no IPv6 discovery socket: " + ec.message());
    impl->v6.reset();
  }
  // The receivers end with the client: its destructor cancels `stop` and closes the sockets;
  // each holds `impl`.
  for (auto* socket : {&impl->v4, &impl->v6})
    if (*socket)
      asio::co_spawn(impl->executor, [impl, s = &**socket]() { return impl->receive(*s); }, asio::detached);
  return std::shared_ptr<QadClient>(new QadClient(impl));
}

QadClient::~QadClient() {
  impl_->stop.cancel();
  // The sockets are closed on the executor their receivers run on, not on the destroying thread.
  // The captured pointer keeps them alive until then, so the executor has to run once more for the
  // receivers to end.
  asio::post(impl_->executor, [impl = impl_] {
    boost::system::error_code ignored;
    if (impl->v4) impl->v4->close(ignored);
    if (impl->v6) impl->v6->close(ignored);
  });
}

const QadClient::Options& QadClient::options() const { return impl_->options; }
asio::any_io_executor QadClient::executor() const { return impl_->executor; }

// None when there is no socket of that family, as with a carrier or after a failed IPv6 bind, or
// when the socket is closed.
std::optional<netmon::SocketAddr> QadClient::local_addr(bool v4) const {
  auto& socket = v4 ? impl_->v4 : impl_->v6;
  if (!socket) return std::nullopt;
  boost::system::error_code ec;
  auto at = socket->local_endpoint(ec);
  if (ec) return std::nullopt;
  return from_endpoint(at);
}

// Sends a request, waits 250 ms, and doubles the wait with each resend, so requests leave at 0,
// 250, 750 and 1750 ms. It has no limit of its own: it ends with an answer, a failed send or
// `cancel`, and callers have to bound it.
Task<std::expected<Observation, std::string>> QadClient::ask(netmon::SocketAddr relay, CancelToken cancel) {
  // This copy keeps the sockets and the map alive if the QadClient is destroyed while the
  // coroutine is suspended.
  auto impl = impl_;
  auto& socket = relay.ip.is_v4() ? impl->v4 : impl->v6;
  if (!socket && !impl->carrier)
    co_return std::unexpected(std::string("no discovery socket for ") + (relay.ip.is_v4() ? "IPv4" : "IPv6"));
  // Room for one answer, so one that arrives between two waits is kept for the next receive.
  auto channel = std::make_shared<AnswerChannel>(impl->executor, 1);
  std::vector<wire::Nonce> asked;
  // Removes the nonces on every way out, also when a caller's deadline destroys the suspended
  // coroutine; otherwise unanswered requests would pile up in `pending`. It is declared after
  // `asked` and `impl`, so it is destroyed before them.
  struct Forget {
    Impl& impl;
    std::vector<wire::Nonce>& asked;
    ~Forget() {
      std::lock_guard hold(impl.lock);
      for (const auto& n : asked) impl.pending.erase(n);
    }
  } forget{*impl, asked};
  const auto to = to_endpoint(relay);
  auto wait = std::chrono::milliseconds(250);
  for (;;) {
    // A new nonce for each resend. With a reused one, an answer could not be told to belong to the
    // first or the second request, and the round trip would be unclear.
    wire::Nonce nonce{};
    random_bytes(nonce);
    auto packet = wire::encode_request(impl->key, nonce, unix_ms_now());
    {
      std::lock_guard hold(impl->lock);
      // Entered before the send, because the answer may be handled before the send reports back
      // and would find no entry.
      impl->pending[nonce] = Impl::Pending{channel, Clock::now()};
    }
    asked.push_back(nonce);
    if (impl->carrier) {
      auto sent = co_await impl->carrier(relay, std::move(packet));
      if (!sent) co_return std::unexpected("cannot send to " + relay.to_string() + ": " + sent.error());
    } else {
      auto [ec, n] = co_await socket->async_send_to(asio::buffer(packet), to, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected("cannot send to " + relay.to_string() + ": " + ec.message());
    }
    // The channel is passed as an argument and not captured: it is then held by the coroutine
    // itself and not by a closure that may be gone sooner.
    auto receive = [](std::shared_ptr<AnswerChannel> c) -> Task<Observation> {
      co_return co_await c->async_receive(asio::use_awaitable);
    };
    auto [how, seen] = co_await bounded(receive(channel), Clock::now() + wait, cancel);
    if (how == Bound::kDone) co_return *seen;
    if (how == Bound::kCancelled) co_return std::unexpected(std::string("cancelled"));
    // Earlier nonces stay in `pending`, so an answer to an older request still ends the next wait.
    wait *= 2;
  }
}

// Held by both the QadConn and its refresh_loop, so the loop can finish after the connection
// object is gone. `rtt_ns` is atomic and read without the lock; a negative value means that no
// round trip is known.
struct QadConn::State {
  std::shared_ptr<QadClient> client;
  netmon::SocketAddr relay_addr;
  CancelToken cancel;
  std::atomic<std::int64_t> rtt_ns{-1};
  std::mutex lock;
  std::optional<std::string> closed;  // under `lock`
};

namespace {

Task<void> refresh_loop(std::shared_ptr<QadConn::State> state, RelayUrl relay,
                        std::shared_ptr<Watchable<std::optional<QadProbeReport>>> cell) {
  unsigned lost = 0;
  // The reference stays valid because `state` holds the client for as long as the loop runs.
  const auto& options = state->client->options();
  for (;;) {
    auto pause = [](std::chrono::milliseconds d) -> Task<bool> {
      co_await sleep_until(Clock::now() + d);
      co_return true;
    };
    // This pause has no deadline; only `cancel` can cut it short.
    auto [slept, _] = co_await bounded(pause(options.refresh), std::nullopt, state->cancel);
    if (slept != Bound::kDone) co_return;
    // Three seconds leave room for the requests at 0, 250, 750 and 1750 ms; the fifth would be due
    // at 3750 ms.
    auto [how, seen] = co_await bounded(state->client->ask(state->relay_addr, state->cancel),
                                        Clock::now() + std::chrono::seconds(3), state->cancel);
    if (how == Bound::kCancelled) co_return;
    if (how == Bound::kDone && *seen) {
      lost = 0;
      state->rtt_ns = (*seen)->rtt.count();
      auto current = cell->get();
      // The cell is set only when the address changes, so watchers are not woken for a new round
      // trip alone; that one is read through rtt().
      if (!current || !(current->addr == (*seen)->addr))
        cell->set(QadProbeReport{relay, (*seen)->rtt, (*seen)->addr});
      continue;
    }
    // Counts misses in a row, and a failed send counts like a missing answer. With a limit of 3,
    // two misses followed by an answer start again at 0. Once the limit is reached the loop ends
    // and does not resume.
    if (++lost >= options.lost_answers_closed) {
      std::lock_guard hold(state->lock);
      if (!state->closed) state->closed = "the relay stopped answering";
      co_return;
    }
  }
}

}  // namespace

// `first` fills the cell at once, so a reader has an address before the first refresh is due.
QadConn::QadConn(RelayUrl relay, netmon::SocketAddr relay_addr, std::shared_ptr<QadClient> client, QadProbeReport first,
                 CancelToken cancel)
    : relay_(relay),
      cell_(std::make_shared<Watchable<std::optional<QadProbeReport>>>(first)),
      state_(std::make_shared<State>()) {
  state_->client = std::move(client);
  state_->relay_addr = relay_addr;
  state_->cancel = std::move(cancel);
  // A first latency of zero is stored as -1 and so reported as unknown.
  state_->rtt_ns = first.latency.count() > 0 ? first.latency.count() : -1;
  // Ends with `cancel`, which the connection's destructor cancels; it holds the state and the cell.
  asio::co_spawn(state_->client->executor(), refresh_loop(state_, relay_, cell_), asio::detached);
}

QadConn::~QadConn() { state_->cancel.cancel(); }

std::optional<Latency> QadConn::rtt() const {
  auto n = state_->rtt_ns.load();
  if (n < 0) return std::nullopt;
  return Latency(n);
}

std::optional<std::string> QadConn::close_reason() const {
  std::lock_guard hold(state_->lock);
  return state_->closed;
}

// The first reason stays, so closing after the relay went silent does not overwrite that cause.
// The reason is set before the cancel, so whoever sees the loop end finds it in place.
void QadConn::close(std::uint32_t code, std::string reason) {
  {
    std::lock_guard hold(state_->lock);
    if (!state_->closed) state_->closed = fmt::format("closed by us: {} ({})", reason, code);
  }
  state_->cancel.cancel();
}

Task<std::expected<netmon::SocketAddr, GetRelayAddrError>> relay_lookup_staggered(bool v4, const RelayConfig& relay,
                                                                                  std::uint16_t port,
                                                                                  std::shared_ptr<const DnsResolver> dns) {
  using E = GetRelayAddrError;
  const std::string_view addr_type = v4 ? "A" : "AAAA";
  auto host = relay_host_name(relay.url);
  if (!host) co_return std::unexpected(E(E::Kind::kInvalidHostname));
  if (auto ip = netmon::IpAddr::parse(*host)) {
    if (ip->is_v4() != v4) co_return std::unexpected(E::no_addr_found(relay.url.str(), addr_type));
    co_return netmon::SocketAddr{*ip, port};
  }
  log::trace(kGenTarget, v4 ? "Performing DNS A lookup for relay addr" : "Performing DNS AAAA lookup for relay addr",
             {{"hostname", *host}});
  if (!dns) dns = std::make_shared<const DnsResolver>();
  // A lookup with no address of the family fails its attempt, like a lost answer would.
  DnsAttempt<std::vector<netmon::IpAddr>> attempt = [dns, name = *host, v4]() -> Task<std::expected<std::vector<netmon::IpAddr>, ExternalError>> {
    auto found = co_await dns->lookup_ip(name);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<netmon::IpAddr> out;
    // Only the wanted family is kept, as the resolver may return both; the first address left is
    // the one used.
    for (const auto& ip : *found)
      if (ip.is_v4() == v4) out.push_back(ip);
    co_return out;
  };
  auto found = co_await staggered_ip(std::move(attempt), std::chrono::seconds(3));
  if (!found) co_return std::unexpected(E(E::Kind::kDnsLookup, cause(std::move(found.error()))));
  if (found->empty()) co_return std::unexpected(E::no_addr_found(relay.url.str(), addr_type));
  co_return netmon::SocketAddr{found->front(), port};
}

// Resolves, asks once and opens the lasting session from the answer. Each failure is wrapped with
// the step it came from. `cancel` ends the ask, which has no time limit here, so the caller has to
// set one.
Task<std::expected<QadSuccess, QadProbeError>> run_qad_probe(bool v4, std::shared_ptr<const RelayConfig> relay,
                                                             std::shared_ptr<const DnsResolver> dns,
                                                             std::shared_ptr<QadClient> client, CancelToken cancel) {
  using E = QadProbeError;
  if (!relay->quic)
    co_return std::unexpected(E(E::Kind::kGetRelayAddr, cause(GetRelayAddrError(GetRelayAddrError::Kind::kMissingPort))));
  // Port 0 in the relay's settings stands for the default port.
  const std::uint16_t port = relay->quic->port == 0 ? kDefaultRelayQuicPort : relay->quic->port;
  auto addr = co_await relay_lookup_staggered(v4, *relay, port, std::move(dns));
  if (!addr) co_return std::unexpected(E(E::Kind::kGetRelayAddr, cause(std::move(addr.error()))));
  log::trace(kTarget, "resolved relay server address", {{"relay_addr", addr->to_string()}});
  if (!relay_host_name(relay->url)) co_return std::unexpected(E(E::Kind::kMissingHost));
  auto seen = co_await client->ask(*addr, cancel);
  if (!seen) co_return std::unexpected(E(E::Kind::kQuic, cause(ExternalError("DiscoveryError", seen.error()))));
  QadProbeReport report{relay->url, seen->rtt, seen->addr};
  // The session outlives this probe's token, which ends once the phase has enough.
  auto conn = std::make_shared<QadConn>(relay->url, *addr, client, report, CancelToken());
  co_return QadSuccess{report, std::move(conn)};
}

}  // namespace yw::peer::netreport
