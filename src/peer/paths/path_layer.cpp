/*
 * Joins the IP, relay and custom transports into one layer below QUIC. spawn() builds the parts in
 * order of need and starts the actor; start_receiving() then runs one loop for each transport,
 * which picks out discovery answers and path probes and hands the rest to the receiver. Outgoing
 * transmits pass through send() to route(), which turns the destination into a transport path or
 * leaves the choice to the remote map. Spawned loops hold the layer by shared pointer, so it lives
 * until they end.
 */
#include "peer/paths/path_layer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <random>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "core/watchable.hpp"
#include "netmon/monitor.hpp"
#include "netmon/udp_socket.hpp"
#include "peer/quic/connection.hpp"
#include "peer/netreport/qad.hpp"
#include "peer/netreport/report.hpp"
#include "peer/paths/probe.hpp"
#include "peer/paths/relay_transport.hpp"
#include "peer/paths/path_layer_impl.hpp"

namespace yw::peer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTransportsTarget = "yw_peer::socket::transports";
// Both ways into the actor's inbox keep to this limit: post() drops a message when it is reached,
// post_waiting() waits for room.
constexpr std::size_t kInboxRoom = 256;

std::vector<transports::Addr> transport_addrs(const EndpointAddress& address) {
  std::vector<transports::Addr> out;
  for (auto& a : address.addrs) {
    if (auto* ip = std::get_if<netmon::SocketAddr>(&a)) out.emplace_back(transports::IpPath{*ip, std::nullopt});
    else if (auto* url = std::get_if<RelayUrl>(&a)) out.emplace_back(transports::RelayPath{*url, address.id});
  }
  return out;
}

// Reports through the network-report client; the path layer reads its summary.
NetReporter report_client(std::shared_ptr<netreport::Client> client) {
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine's frame, so
  // the reporter must outlive a run it has started.
  return [client](IfStateDetails details, bool is_full, CancelToken cancel) -> Task<std::optional<ReportSummary>> {
    // The caller bounds the run in time; the path layer's close ends it through `cancel`.
    auto report = co_await client->run(std::move(cancel), netreport::IfStateDetails{details.have_v4, details.have_v6}, is_full);
    if (!report) co_return std::nullopt;
    ReportSummary r;
    r.global_v4 = report->global_v4;
    r.global_v6 = report->global_v6;
    r.mapping_varies_by_dest_ipv4 = report->mapping_varies_by_dest_ipv4;
    r.mapping_varies_by_dest_ipv6 = report->mapping_varies_by_dest_ipv6;
    r.udp_v6 = report->udp_v6;
    r.preferred_relay = report->preferred_relay;
    co_return r;
  };
}

// One address-discovery request, from the IP transport of its family.
Task<std::expected<void, std::string>> send_discovery(std::weak_ptr<transports::Transports> weak, netmon::SocketAddr to,
                                                      std::vector<std::uint8_t> datagram) {
  // The discovery client holds the transports weakly and so does not keep them alive; the strong
  // pointer taken here does so for the length of this one send.
  auto t = weak.lock();
  if (!t) co_return std::unexpected(std::string("the path layer is closed"));
  transports::Transmit out{datagram, netmon::udp::Ecn::kNotEct, std::nullopt};
  auto path = transports::Addr(transports::IpPath{to, std::nullopt});
  // Every outcome but kSent becomes an error text for the caller. Nothing is sent again here.
  switch (co_await t->send(path, out)) {
    case transports::SendResult::kSent: co_return std::expected<void, std::string>();
    case transports::SendResult::kNoTransport: co_return std::unexpected(std::string("no transport for this family"));
    case transports::SendResult::kPending: co_return std::unexpected(std::string("the transport is busy"));
    case transports::SendResult::kFailed: break;
  }
  co_return std::unexpected(std::string("send failed"));
}

// How long a datagram lay in its socket before this thread read it: none without the kernel's
// receive time, nor when the wall clock stepped in between (the stamp is of that clock).
std::chrono::nanoseconds waited(const netmon::udp::RecvMeta& m) {
  if (!m.arrived) return std::chrono::nanoseconds(0);
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - *m.arrived);
  // A stamp from 3 ms ago gives 3 ms; one 2 ms in the future, or more than a second old, gives 0.
  return d < std::chrono::nanoseconds(0) || d > std::chrono::seconds(1) ? std::chrono::nanoseconds(0) : d;
}

}  // namespace


std::vector<netmon::SocketAddr> local_direct_addrs(const netmon::interfaces::State& state,
                                                   const std::vector<netmon::SocketAddr>& bound) {
  DirectAddrInputs in;
  // There is one list here, so it serves both as the configured and as the actual addresses.
  in.ip_bind_addrs = bound;
  in.ip_local_addrs = bound;
  in.interfaces = state;
  std::vector<netmon::SocketAddr> out;
  for (auto& d : compute_direct_addrs(in)) out.push_back(canonical_addr(d.addr));
  return out;
}

// The first relay transport with a home relay decides; none if there is no relay transport or none
// has chosen yet.
std::optional<RelayUrl> PathLayer::Impl::home_relay() const {
  for (auto& r : relays)
    if (auto home = r->home_relay()) return home;
  return std::nullopt;
}

// Turns the QUIC side's destination into a transport path and sends there. The caller learns
// nothing of the outcome, since a transmit that cannot go out is dropped. `t` is a reference, so
// callers must await this before letting it go.
Task<void> PathLayer::Impl::route(const netmon::udp::Transmit& t) {
  auto kind = MappedAddrKind::classify(t.destination);
  std::optional<transports::Addr> to;
  switch (kind.kind) {
    case MappedAddrKind::Kind::kMixed: {
      if (t.source && log::enabled(log::Level::kWarn, kTransportsTarget))
        log::warn(kTransportsTarget, "unexpected source address on an endpoint-id transmit",
                  {{"dst", t.destination.to_string()}, {"src_ip", t.source->to_string()}});
      // This address stands for the remote as a whole, not for one path, so the remote map takes
      // over from here.
      co_await remotes->send_datagram(EndpointIdMappedAddr{t.destination.ip.bytes}, t);
      co_return;
    }
    // An IPv4-mapped destination becomes plain IPv4 first, and the source goes along as the local
    // address to send from.
    case MappedAddrKind::Kind::kIp: to = transports::IpPath{canonical_addr(t.destination), t.source}; break;
    case MappedAddrKind::Kind::kRelay:
      if (auto key = mapped.relay_addrs.get_key(RelayMappedAddr{t.destination.ip.bytes})) {
        to = transports::RelayPath{key->url, key->endpoint_id};
      } else {
        log::error(kTransportsTarget, "unknown RelayMappedAddr, dropped transmit");
        co_return;
      }
      break;
    case MappedAddrKind::Kind::kCustom:
      if (auto key = mapped.custom_addrs.get_key(CustomMappedAddr{t.destination.ip.bytes})) {
        std::optional<CustomAddr> local;
        // A source that is unknown to the table leaves the local part empty; the transmit still
        // goes out.
        if (t.source && !t.source->is_v4()) local = mapped.custom_addrs.get_key(CustomMappedAddr{t.source->bytes});
        to = transports::CustomPath{*key, local};
      } else {
        log::error(kTransportsTarget, "unknown CustomMappedAddr, dropped transmit");
        co_return;
      }
      break;
  }
  transports::Transmit out{t.contents, t.ecn, t.segment_size};
  auto r = co_await transports->send(*to, out);
  // With trace off, a failed send is the one outcome left that has a message to write.
  if (!log::enabled(log::Level::kTrace, kTransportsTarget) && r != transports::SendResult::kFailed) co_return;
  switch (r) {
    case transports::SendResult::kSent: {
      std::size_t seg = t.segment_size.value_or(0);
      // Rounds up, since the last segment may be short: 3000 bytes in segments of 1200 give (3000
      // + 1199) / 1200 = 3. A segment size of 0 counts as one datagram and must not reach the
      // division.
      std::size_t count = seg == 0 ? 1 : (t.contents.size() + seg - 1) / seg;
      log::trace(kTransportsTarget, "sent transmit",
                 {{"dst", t.destination.to_string()}, {"len", std::to_string(t.contents.size())},
                  {"datagram_count", std::to_string(count)}});
      break;
    }
    case transports::SendResult::kFailed: log::debug(kTransportsTarget, "dropped transmit: send failed", {{"dst", t.destination.to_string()}}); break;
    case transports::SendResult::kPending:
      log::trace(kTransportsTarget, "transport pending, dropped transmit", {{"dst", t.destination.to_string()}});
      break;
    case transports::SendResult::kNoTransport: break;
  }
}

// Runs detached from the send that caused it, so it takes its arguments by value. The transmit
// only views `d`, which stays in this coroutine's frame until route() is done.
Task<void> PathLayer::Impl::send_later(netmon::SocketAddr to, std::vector<std::uint8_t> d, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  netmon::udp::Transmit t{to, d, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
  co_await route(t);
}

// Applies loss, reordering and delay to single datagrams, so a segmented transmit is cut up first:
// 3000 bytes in segments of 1200 become 1200, 1200 and 600.
Task<void> PathLayer::Impl::send_with_knobs(const netmon::udp::Transmit& t) {
  std::size_t seg = t.segment_size.value_or(t.contents.size());
  // A segment size of 0 would never advance the loop. Empty contents leave it at 0, but then the
  // loop does not start and nothing is sent.
  if (seg == 0) seg = t.contents.size();
  for (std::size_t off = 0; off < t.contents.size(); off += seg) {
    auto piece = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
    TestKnobs k;
    bool drop, hold_back;
    std::optional<std::vector<std::uint8_t>> release;
    std::optional<netmon::SocketAddr> release_to;
    {
      // The lock covers only the decisions. It must be released before any co_await, because the
      // coroutine could resume on another thread than the one that locked it.
      std::lock_guard hold(knobs_lock);
      k = knobs;
      std::uniform_real_distribution<double> u(0, 1);
      drop = u(random) < k.loss;
      // There is one place for a held datagram. With A held back, the next one that passes, B,
      // goes out first and A follows, so the order becomes B, A.
      hold_back = !drop && !held && u(random) < k.reorder;
      if (!drop && !hold_back && held) {
        // Moving from an optional leaves it engaged with an emptied vector, so the reset below is
        // what frees the place.
        release = std::move(held);
        // The held datagram may have been meant for another destination than the one now being
        // sent, so its address was kept with it.
        release_to = held_to;
        held.reset();
      }
      if (hold_back) {
        held.emplace(piece.begin(), piece.end());
        held_to = t.destination;
      }
    }
    if (drop || hold_back) continue;
    // Copied because a delayed send outlives the caller's buffer.
    std::vector<std::uint8_t> bytes(piece.begin(), piece.end());
    if (k.delay.count() > 0) {
      // Spawned rather than awaited, so the delay holds up the datagrams and not the sender.
      runtime->spawn(send_later(t.destination, std::move(bytes), k.delay), "delayed send");
      if (release) runtime->spawn(send_later(*release_to, std::move(*release), k.delay), "delayed send");
      continue;
    }
    netmon::udp::Transmit one{t.destination, bytes, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
    co_await route(one);
    if (release) {
      netmon::udp::Transmit late{*release_to, *release, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
      co_await route(late);
    }
  }
}

// One such loop runs for each IP transport, until recv_failed() reports that the layer is closing.
// The batch is reused for each receive.
Task<void> PathLayer::Impl::recv_loop(std::shared_ptr<transports::IpTransport> ip, Receiver receiver) {
  RecvBatch batch(16);
  std::string name = ip->config.ip.is_v4() ? "IpTransport(v4)" : "IpTransport(v6)";
  for (;;) {
    auto n = co_await ip->socket->recv(batch.buffers, batch.metas);
    if (!n) {
      if (!co_await recv_failed(n.error().message, name)) co_return;
      continue;
    }
    // The local address follows a rebind.
    netmon::SocketAddr local = ip->local_addr.get();
    // The path names only the remote; the local part stays empty.
    for (std::size_t i = 0; i < *n; ++i) batch.sources[i] = transports::IpPath{canonical_addr(batch.metas[i].addr), std::nullopt};
    // The discovery client is null when the caller supplied its own reporter or there is no IP
    // transport, and deliver() then skips that check.
    deliver_batch(batch, *n, local, receiver, qad.get());
    // A receive that finds data ready does not wait: let the connections read what this
    // batch queued before taking the next, so the kernel's buffer, not theirs, holds the rest.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

Task<void> PathLayer::Impl::other_recv_loop(std::shared_ptr<transports::Transport> t, Receiver receiver) {
  RecvBatch batch(4);
  std::string name = t->kind() == transports::Transport::Kind::kRelay ? "RelayTransport" : "CustomTransport";
  // Read once, as these datagrams did not arrive on an IP socket of this layer. Without any such
  // address the default one stands in.
  netmon::SocketAddr local = transports->quic_local_addr().value_or(netmon::SocketAddr{});
  for (;;) {
    // Unlike the IP loop, the transport fills in the sources itself, since only it knows the relay
    // or custom address.
    auto n = co_await t->recv(batch.buffers, batch.metas, batch.sources);
    if (!n) {
      if (!co_await recv_failed(n.error().message, name)) co_return;
      continue;
    }
    // No discovery client here: its requests leave through the IP transports, so the answers come
    // back there.
    deliver_batch(batch, *n, local, receiver, nullptr);
  }
}

// Tells the loop whether to go on. An error while closing is the expected end; any other is
// followed by a pause of 10 ms, so that a lasting error does not spin the loop. A close during the
// pause is noticed at the next failure.
Task<bool> PathLayer::Impl::recv_failed(const std::string& message, const std::string& transport) {
  if (closing.is_cancelled()) co_return false;
  log::debug(kTransportsTarget, "recv error: " + message, {{"transport", transport}});
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  co_await pause.async_wait(asio::use_awaitable);
  co_return true;
}

void PathLayer::Impl::deliver_batch(RecvBatch& batch, std::size_t n, const netmon::SocketAddr& local, const Receiver& receiver,
                                 netreport::QadClient* discovery) {
  // Goes first because it gets the metas writable, together with the mapped tables and the
  // counters, and deliver() then reads address, length and stride from those same metas.
  transports::process_datagrams(std::span(batch.metas.data(), n), std::span<const transports::Addr>(batch.sources.data(), n),
                                mapped, *metrics.path_layer);
  for (std::size_t i = 0; i < n; ++i) deliver(batch.storage[i], batch.metas[i], batch.sources[i], local, receiver, discovery);
}

void PathLayer::Impl::deliver(const std::vector<std::uint8_t>& buffer, const netmon::udp::RecvMeta& m, const transports::Addr& source,
                           const netmon::SocketAddr& local, const Receiver& receiver, netreport::QadClient* discovery) {
  // A stride of 0 means the buffer holds one datagram. Otherwise it holds several of equal size
  // with perhaps a shorter last one: length 3000 and stride 1200 give datagrams at 0, 1200 and
  // 2400, the last of 600 bytes. With length 0 the loop does not run.
  std::size_t stride = m.stride == 0 ? m.len : m.stride;
  // An IPv4 peer seen through an IPv6 socket is reported as IPv4. A mapped address passes through
  // as it is.
  auto from = MappedAddrKind::classify(m.addr).kind == MappedAddrKind::Kind::kIp ? canonical_addr(m.addr) : m.addr;
  for (std::size_t off = 0; off < m.len; off += stride) {
    std::size_t len = std::min(stride, m.len - off);
    std::span<const std::uint8_t> datagram(buffer.data() + off, len);
    // A discovery answer is ours; anything it does not match goes to QUIC as before.
    if (discovery && discovery->take_answer(datagram)) continue;
    // A path probe is the remote's actor's, never QUIC's; what only looks like one goes on.
    if (probe::looks_like_probe(datagram) && remotes->on_probe(source, datagram, waited(m))) continue;
    // The datagram is a view into the batch's storage, which the next receive overwrites, so the
    // receiver must copy what it wants to keep.
    receiver(local, from, datagram, m.ecn);
  }
}

PathLayer::PathLayer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
PathLayer::~PathLayer() = default;

// Fills an Impl step by step and wraps it in a PathLayer at the end. Once the relay transport may
// be running, a failure has to cancel the shutdown token before returning. The key in the options
// must be set, since it is dereferenced at once.
Task<std::expected<std::shared_ptr<PathLayer>, EndpointBindError>> PathLayer::spawn(Options options) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(*options.key, executor);
  impl->user_data = std::move(options.user_data);
  impl->actor().feed.emplace(impl->lookup, impl->user_data);
  impl->metrics = options.metrics;
  // Must follow the copy of the whole struct above, which would otherwise overwrite it.
  impl->metrics.address_lookup = impl->lookup;
  impl->hooks = options.hooks;
  impl->proxy_url = options.proxy_url;
  impl->dns_resolver = options.dns_resolver;
  impl->relay_tls = options.relay_tls;
  impl->clock = options.clock ? options.clock : steady_actor_clock();
  impl->configured = options.configured_addrs;
  std::size_t relays = 0;
  for (auto& t : options.transports) relays += std::holds_alternative<RelayMap>(t) ? 1 : 0;
  // At most one relay map is accepted. The check comes before any transport starts, so there is
  // nothing to stop yet.
  if (relays > 1) co_return std::unexpected(EndpointBindError(EndpointBindError::Kind::kInvalidTransportConfig));

  if (options.port_mapping) impl->port_mapper = options.port_mapper ? options.port_mapper : make_port_mapper(executor);

  std::vector<IpConfig> ips;
  for (auto& t : options.transports) {
    if (auto* ip = std::get_if<IpConfig>(&t)) ips.push_back(*ip);
    if (auto* map = std::get_if<RelayMap>(&t)) impl->relay_map = *map;
  }
  auto others = std::move(options.extra_transports);
  if (relays == 1) {
    relay::RelayActorConfig config;
    config.client.secret_key = std::make_shared<const SecretKey>(impl->key);
    config.client.tls = impl->relay_tls;
    config.client.proxy_url = impl->proxy_url;
    config.metrics = impl->metrics.path_layer;
    // The client's configuration has room for one token, so the first relay in the map that
    // carries one provides it.
    for (auto& r : impl->relay_map.relays())
      if (r.auth_token && !config.client.auth_token) config.client.auth_token = r.auth_token;
    auto relay = transports::RelayTransport::start(executor, std::move(config), impl->shutdown.child(), impl->id);
    // Kept here as well as among the other transports, because home_relay() asks this list.
    impl->relays.push_back(relay);
    others.insert(others.begin(), relay);
  }
  auto bound = transports::Transports::bind(executor, ips, std::move(others), impl->metrics.path_layer);
  if (!bound) {
    // The relay transport started above runs on a child of this token, so cancelling is what ends
    // it when the sockets cannot be bound.
    impl->shutdown.cancel();
    co_return std::unexpected(
        EndpointBindError(EndpointBindError::Kind::kSockets, cause(ExternalError::io(bound.error().message))));
  }
  impl->transports = *bound;
  // The configured bind addresses, IPv4 first, in step with the bound ones.
  for (auto* list : {&impl->transports->v4(), &impl->transports->v6()})
    for (auto& t : *list) impl->ip_bind_addrs.push_back(netmon::SocketAddr{t->config.ip, t->config.port, 0, 0});
  // The port mapper is told the first IPv4 port once.
  if (!impl->transports->v4().empty()) {
    // Taken from the bound socket, not the configuration, where port 0 would mean that the system
    // chooses.
    auto port = impl->transports->v4().front()->local_addr.get().port;
    if (port == 0) log::debug(kPathLayerTarget, "Skipping port mapping with zero local port");
    else if (impl->port_mapper) impl->port_mapper->set_local_port(port);
  }
  impl->runtime = std::make_shared<Runtime>(impl->id, executor);
  // The only wait of creation: the monitor reads the first interface state.
  auto monitor = co_await netmon::Monitor::create(executor, executor, options.monitor);
  if (!monitor) {
    // As with a failed bind: whatever runs on a child token is told to stop before the error goes
    // back.
    impl->shutdown.cancel();
    co_return std::unexpected(EndpointBindError(EndpointBindError::Kind::kCreateNetmonMonitor,
                                                cause(ExternalError("netmon::Error", monitor.error().report()))));
  }
  impl->monitor.emplace(std::move(*monitor));
  RemoteMapConfig remotes;
  remotes.runtime = impl->runtime;
  remotes.transports = impl->transports;
  // A plain pointer into the Impl. It stays valid when the unique_ptr moves into the PathLayer
  // below, because the Impl itself stays where it is on the heap.
  remotes.mapped = &impl->mapped;
  remotes.metrics = impl->metrics.path_layer;
  remotes.lookup = impl->lookup;
  remotes.direct_addrs = impl->direct;
  remotes.shutdown = impl->shutdown.child();
  remotes.clock = options.clock;
  remotes.max_remotes = options.max_remotes;
  remotes.sealer = std::make_shared<probe::Sealer>(impl->key);
  impl->remotes = RemoteMap::create(std::move(remotes));
  // A supplied reporter replaces the whole network-report client, so no discovery client is made
  // either.
  if (options.net_reporter) {
    impl->reporter = std::move(options.net_reporter);
  } else {
    netreport::ClientOptions report;
    report.relay_map = impl->relay_map;
    report.dns = impl->dns_resolver;
    report.relay_tls = impl->relay_tls;
    report.proxy_url = impl->proxy_url;
    report.metrics = impl->metrics.net_report;
    // Address discovery only with an IP transport; IPv6 only with an IPv6 one. It asks from
    // the transports' own ports, so the relays see the mapping that peers reach.
    if (!ips.empty()) {
      // Weak, because the Impl and the reporter both keep the discovery client, and a strong
      // pointer in it would hold the transports open as long.
      std::weak_ptr<transports::Transports> weak = impl->transports;
      impl->qad = netreport::QadClient::over(impl->key, executor, {},
                                             [weak](netmon::SocketAddr to, std::vector<std::uint8_t> datagram) {
                                               return send_discovery(weak, to, std::move(datagram));
                                             });
      // The same client that the IP receive loops offer datagrams to, so an answer arriving on a
      // transport's socket reaches the request waiting for it.
      report.qad = impl->qad;
      report.qad_ipv6 = !impl->transports->v6().empty();
    }
    impl->reporter = report_client(std::make_shared<netreport::Client>(std::move(report)));
  }
  auto layer = std::shared_ptr<PathLayer>(new PathLayer(std::move(impl)));
  Impl* m = layer->impl_.get();
  m->self = layer;
  m->schedule_periodic_net_report(false);
  m->update_direct_addrs(std::nullopt);
  // The layer and the token are parameters, not captures: parameters are stored in the coroutine's
  // frame, while captures would vanish with this temporary lambda. `keep` holds the layer until
  // the actor returns.
  m->runtime->spawn([](std::shared_ptr<PathLayer> keep, CancelToken token) -> Task<void> {
    co_await keep->impl_->run_actor(std::move(token));
  }(layer, m->shutdown.child()), "actor");
  co_return layer;
}

// Each call starts a full set of loops, so a second call would put two readers on every transport.
// Every loop holds the layer until it ends.
void PathLayer::start_receiving(Receiver receiver) {
  for (auto* list : {&impl_->transports->v4(), &impl_->transports->v6()})
    for (auto& ip : *list)
      impl_->runtime->spawn([](std::shared_ptr<PathLayer> keep, std::shared_ptr<transports::IpTransport> ip,
                               Receiver r) -> Task<void> { co_await keep->impl_->recv_loop(ip, r); }(shared_from_this(), ip,
                                                                                                     receiver),
                            "socket receive loop");
  for (auto& t : impl_->transports->others())
    impl_->runtime->spawn([](std::shared_ptr<PathLayer> keep, std::shared_ptr<transports::Transport> t,
                             Receiver r) -> Task<void> { co_await keep->impl_->other_recv_loop(t, r); }(shared_from_this(), t,
                                                                                                       receiver),
                          "socket receive loop");
}

// After set_closed() transmits are dropped without a message. The contents are a view, so the
// caller's bytes must last until this completes.
Task<void> PathLayer::send(netmon::udp::Transmit transmit) {
  Impl& m = *impl_;
  if (m.closed.load()) co_return;
  // Relaxed is enough, since the knobs themselves are read under their lock; a send racing with a
  // change may still take the former route.
  if (m.knobs_on.load(std::memory_order_relaxed)) {
    co_await m.send_with_knobs(transmit);
  } else {
    co_await m.route(transmit);
  }
}

std::size_t PathLayer::max_transmit_segments() const { return impl_->transports->max_transmit_segments(); }

std::optional<netmon::SocketAddr> PathLayer::local_addr_for(const netmon::SocketAddr& destination) const {
  auto kind = MappedAddrKind::classify(destination);
  if (kind.kind == MappedAddrKind::Kind::kIp) {
    auto to = canonical_addr(destination);
    // The first transport of the destination's family answers, read afresh so that a rebind shows;
    // none when that family has no transport.
    auto& list = to.ip.is_v4() ? impl_->transports->v4() : impl_->transports->v6();
    if (list.empty()) return std::nullopt;
    return list.front()->local_addr.get();
  }
  // A mapped destination travels on whatever path its remote has; the QUIC side only needs a
  // stable local address.
  auto a = impl_->transports->quic_local_addr();
  if (!a) return std::nullopt;
  return *a;
}

std::vector<netmon::SocketAddr> PathLayer::local_addrs() const { return impl_->transports->ip_local_addrs(); }

MappedAddrs& PathLayer::mapped_addrs() { return impl_->mapped; }
const std::shared_ptr<RemoteMap>& PathLayer::remote_map() const { return impl_->remotes; }
const std::shared_ptr<transports::Transports>& PathLayer::transports() const { return impl_->transports; }
const EndpointMetrics& PathLayer::metrics() const { return impl_->metrics; }
const SecretKey& PathLayer::secret_key() const { return impl_->key; }
const EndpointHooksList& PathLayer::hooks() const { return impl_->hooks; }
const std::optional<std::string>& PathLayer::proxy_url() const { return impl_->proxy_url; }
const std::shared_ptr<const DnsResolver>& PathLayer::dns_resolver() const { return impl_->dns_resolver; }
const std::shared_ptr<const HttpsTlsConfig>& PathLayer::relay_tls() const { return impl_->relay_tls; }
const std::shared_ptr<Runtime>& PathLayer::runtime() const { return impl_->runtime; }
AddressLookupServices& PathLayer::address_lookup() { return impl_->lookup; }
EndpointAddress PathLayer::addr() const { return impl_->addr.get(); }
std::vector<DirectAddr> PathLayer::direct_addrs() const { return impl_->direct_typed.get(); }
Watchable<std::vector<DirectAddr>> PathLayer::watch_direct_addrs() const { return impl_->direct_typed; }
std::optional<ReportSummary> PathLayer::net_report() const { return impl_->net_report.get(); }
std::optional<RelayUrl> PathLayer::home_relay() const { return impl_->home_relay(); }
// Valid only between creation and release(), which empties the optional dereferenced here.
const netmon::Monitor& PathLayer::monitor() const { return *impl_->monitor; }

// For callers that cannot wait: a message that finds the inbox full is dropped with a warning.
void PathLayer::post(ActorMessage message) {
  {
    std::lock_guard hold(impl_->inbox_lock);
    if (impl_->inbox.size() >= kInboxRoom) {
      log::warn(kPathLayerTarget, "socket actor inbox full, dropped " + std::string(message_name(message)));
      return;
    }
    impl_->inbox.push_back(message);
  }
  // Comes after the message is in and the lock is free, so an actor woken by it finds the message.
  // What matters is that the count changes, not its value.
  impl_->kick.modify([](std::uint64_t& n) { ++n; });
}
Task<void> PathLayer::post_waiting(ActorMessage message) {
  Impl& m = *impl_;
  for (;;) {
    // Read before looking at the inbox. If the actor makes room between that look and the wait,
    // the epoch has already moved on and the wakeup is not missed.
    auto seen = m.inbox_taken.epoch();
    {
      std::lock_guard hold(m.inbox_lock);
      if (m.inbox.size() < kInboxRoom) {
        m.inbox.push_back(message);
        break;
      }
    }
    // A stopped actor takes nothing more.
    if (m.shutdown.is_cancelled()) co_return;
    // Waits without the lock for whichever comes first, then looks again, as another sender may
    // have taken the free place.
    co_await (changed(m.inbox_taken, seen) || cancelled(m.shutdown));
  }
  m.kick.modify([](std::uint64_t& n) { ++n; });
}

AddrWatcher PathLayer::watch_addr() const { return AddrWatcher(impl_->addr, impl_->closing); }

std::optional<EndpointIdMappedAddr> PathLayer::endpoint_mapped_addr(const EndpointId& remote) {
  // The remote's actor made it; a remote without one takes a free place only.
  if (auto a = impl_->mapped.endpoint_addrs.get_addr(remote)) return a;
  // Refusing every eviction means a full table gives none here instead of pushing out another
  // remote's address. An entry created since the lookup above is found again and returned.
  return impl_->mapped.endpoint_addrs.get_or_create(remote, [](const EndpointId&) { return false; });
}

Task<ResolveOutcome> PathLayer::resolve_remote(EndpointAddress address) {
  EndpointId id = address.id;
  co_return co_await impl_->remotes->resolve_remote(id, transport_addrs(address));
}

// Hands the connection to the remote map as a set of callbacks. Each holds the connection's state
// weakly, so the map does not keep it alive, and each has an answer for when it is gone.
Task<std::optional<PathWatcher>> PathLayer::add_connection(EndpointId remote, quic::QuicConnection conn) {
  ConnectionHandle handle;
  handle.id = conn.stable_id();
  handle.is_server = conn.is_server();
  handle.quic_remote = conn.remote_address();
  // The connection's own state: the handle given here may be the handshake's, gone soon.
  std::weak_ptr<quic::ConnState> weak = conn.weak_state();
  handle.stats = [weak]() -> std::optional<PathStats> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    auto s = quic::QuicConnection(c).stats();
    return PathStats{s.rtt, s.bytes_sent, s.bytes_received, s.lost};
  };
  handle.last_source = [weak]() -> std::optional<netmon::SocketAddr> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    return quic::QuicConnection(c).last_source();
  };
  handle.on_closed = [weak](std::function<void(const std::string&)> f) {
    auto c = weak.lock();
    // With the connection already gone, the callback is discarded without being called.
    if (!c) return;
    quic::QuicConnection(c).set_on_closed([f = std::move(f)](const quic::CloseReason& r) { f(r.to_string()); });
  };
  // Falls back to the address the connection had when it was added, so there is an answer even
  // after it has gone.
  handle.remote_now = [weak, at = handle.quic_remote]() {
    auto c = weak.lock();
    return c ? quic::QuicConnection(c).current_remote() : at;
  };
  handle.restart_path = [weak]() {
    auto c = weak.lock();
    // False also when the connection no longer exists.
    return c && quic::QuicConnection(c).restart_path();
  };
  co_return co_await impl_->remotes->add_connection(remote, std::move(handle));
}

void PathLayer::set_test_knobs(TestKnobs knobs) {
  std::lock_guard hold(impl_->knobs_lock);
  impl_->knobs = knobs;
  // Any one setting above zero sends transmits through send_with_knobs(); with all at zero they go
  // straight to route().
  impl_->knobs_on.store(knobs.loss > 0 || knobs.delay.count() > 0 || knobs.reorder > 0);
}

std::expected<void, std::string> PathLayer::rebind() {
  auto r = impl_->transports->rebind();
  if (!r) return std::unexpected(r.error().message);
  return {};
}

// Stops at the first socket that fails; those before it in the list, IPv4 first, stay on their new
// ports.
std::expected<void, std::string> PathLayer::rebind_on_new_ports() {
  for (auto* list : {&impl_->transports->v4(), &impl_->transports->v6()})
    for (auto& ip : *list) {
      if (auto r = ip->socket->rebind_on_new_port(); !r) return std::unexpected(r.error().message);
      // Publishes the new port. The receive loops and local_addr_for() read it from here, not from
      // the socket.
      if (auto a = ip->socket->local_addr()) ip->local_addr.set(*a);
    }
  return {};
}

// The closing token ends the receive loops at their next error, while the shutdown token stops the
// actor and whatever was given a child of it.
const CancelToken& PathLayer::closing_token() const { return impl_->closing; }
const CancelToken& PathLayer::shutdown_token() const { return impl_->shutdown; }
bool PathLayer::is_closed() const { return impl_->closed.load(); }
// Only makes send() drop what it is given; neither token is cancelled by it.
void PathLayer::set_closed() { impl_->closed.store(true); }

// The remotes are shut down first, while the transports they were given are still open, and the
// monitor goes last.
Task<void> PathLayer::release() {
  impl_->remotes->shutdown();
  // The mapping on the router goes with the path layer.
  if (impl_->port_mapper) co_await impl_->port_mapper->close();
  co_await impl_->transports->close();
  impl_->monitor.reset();
}

}  // namespace yw::peer
