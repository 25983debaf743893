/*
 * Carries QUIC datagrams over IP, relay and custom transports, translating between the addresses
 * QUIC uses and real transport paths. Creation binds the transports, reads the first interface
 * state, builds the remote map, announces the first direct addresses and makes the engine last.
 * Outgoing transmits pass through `send` to `route`, by way of the test knobs when these are on;
 * incoming batches go from a receive loop through `deliver` to the receiver. A network change
 * recomputes the direct addresses before the remotes hear of it. The state is shared in `Impl`,
 * and the spawned loops each hold the socket, so shutdown has to cancel `closing` and then call
 * `release`.
 */
#include "peer/socket/socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <random>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "core/watchable.hpp"
#include "netmon/monitor.hpp"
#include "netmon/udp_socket.hpp"
#include "peer/quic/connection.hpp"

namespace yw::peer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "yw_peer::socket";
constexpr std::string_view kSendTarget = "yw_peer::socket::transports";
constexpr std::string_view kDirectAddrsTarget = "yw_peer::events::direct_addrs";

// A relay URL alone does not say whom to reach, so the relay path also carries the endpoint id. An
// address that is neither an IP address nor a relay URL is left out.
std::vector<transports::Addr> transport_addrs(const EndpointAddress& address) {
  std::vector<transports::Addr> out;
  for (auto& a : address.addrs) {
    if (auto* ip = std::get_if<netmon::SocketAddr>(&a)) out.emplace_back(transports::IpPath{*ip, std::nullopt});
    else if (auto* url = std::get_if<RelayUrl>(&a)) out.emplace_back(transports::RelayPath{*url, address.id});
  }
  return out;
}

}  // namespace

std::vector<netmon::SocketAddr> local_direct_addrs(const netmon::interfaces::State& state,
                                                   const std::vector<netmon::SocketAddr>& bound) {
  // The flag sits on the interface entries, so the address is searched for there and the first
  // match decides. An address found on no interface counts as usable.
  auto deprecated = [&state](const netmon::IpAddr& ip) {
    for (auto& [name, interface] : state.interfaces)
      for (auto& net : interface.addrs)
        if (auto* v6 = std::get_if<netmon::interfaces::V6>(&net); v6 && v6->net.addr == ip) return v6->flags.deprecated;
    return false;
  };
  std::vector<netmon::SocketAddr> out;
  // Duplicates are compared after `canonical_addr`, so two forms that it maps to one address give
  // one entry. IPv4 addresses skip the deprecation test, which reads an IPv6 flag.
  auto add = [&](netmon::SocketAddr a) {
    if (!a.ip.is_v4() && deprecated(a.ip)) return;
    a = canonical_addr(a);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (auto& b : bound) {
    // For IPv4 only the first 4 bytes are tested; a bound address is unspecified when all the
    // bytes of its family's width are zero.
    std::size_t width = b.ip.is_v4() ? 4 : 16;
    bool unspecified = std::all_of(b.ip.bytes.begin(), b.ip.bytes.begin() + width, [](std::uint8_t x) { return x == 0; });
    if (!unspecified) {
      add(b);
      continue;
    }
    // `found` is per bound address, while `out` spans all of them. With both families bound on
    // port 4000 and only one regular IPv4 address, the IPv4 pass adds that one; the later IPv6
    // pass finds nothing, but `out` is not empty, so no IPv6 loopback address is added. A
    // deprecated address still sets `found`, though `add` leaves it out.
    bool found = false;
    for (auto& ip : state.local_addresses.regular) {
      if (ip.is_v4() != b.ip.is_v4()) continue;
      add(netmon::SocketAddr{ip, b.port, 0, 0});
      found = true;
    }
    if (!found && out.empty()) {
      for (auto& ip : state.local_addresses.loopback)
        if (ip.is_v4() == b.ip.is_v4()) add(netmon::SocketAddr{ip, b.port, 0, 0});
    }
  }
  // `EndpointAddress` compares its addresses in order, so a fixed order keeps the same set, listed
  // differently by the system, from passing for a change in `update_direct_addrs`.
  std::sort(out.begin(), out.end(), [](const netmon::SocketAddr& x, const netmon::SocketAddr& y) {
    if (x.ip != y.ip) return x.ip < y.ip;
    return x.port < y.port;
  });
  return out;
}

// `seen_` starts at the current epoch, so `updated` does not return the value that was there when
// the watcher was made. `value_` is declared first and is therefore ready when its epoch is read.
AddrWatcher::AddrWatcher(Watchable<EndpointAddress> value, CancelToken closing)
    : value_(std::move(value)), closing_(std::move(closing)), seen_(value_.epoch()) {}

// Leaves `seen_` alone: a change read here is still returned by the next `updated`.
EndpointAddress AddrWatcher::get() const { return value_.get(); }

// Closing is tested before the epoch, so it wins over a change not yet returned. Value and epoch
// are read together, and the wait is on that same epoch. After waking, the loop tests both again
// instead of asking which wait ended. Several changes between two calls are returned as one, the
// latest.
Task<std::optional<EndpointAddress>> AddrWatcher::updated() {
  for (;;) {
    if (closing_.is_cancelled()) co_return std::nullopt;
    auto [value, epoch] = value_.get_with_epoch();
    if (epoch != seen_) {
      seen_ = epoch;
      co_return value;
    }
    co_await (changed(value_, epoch) || cancelled(closing_));
  }
}

std::vector<netmon::SocketAddr> EndpointAddress::ip_addrs() const {
  std::vector<netmon::SocketAddr> out;
  for (auto& a : addrs)
    if (auto* ip = std::get_if<netmon::SocketAddr>(&a)) out.push_back(*ip);
  return out;
}

// The order in `addrs` decides; later relay URLs are ignored.
std::optional<RelayUrl> EndpointAddress::first_relay() const {
  for (auto& a : addrs)
    if (auto* url = std::get_if<RelayUrl>(&a)) return *url;
  return std::nullopt;
}

// The remote map keeps a raw pointer to `mapped`, so an `Impl` must stay at one place in memory;
// it may change owner through its `unique_ptr`, but not be moved itself.
struct Socket::Impl {
  SecretKey key;
  EndpointId id;
  asio::any_io_executor executor;
  std::shared_ptr<Runtime> runtime;
  // Weak, because the socket owns this object and a strong pointer would make it keep itself
  // alive.
  std::weak_ptr<Socket> self;
  std::shared_ptr<transports::Transports> transports;
  std::shared_ptr<RemoteMap> remotes;
  std::shared_ptr<quic::Engine> engine;
  AddressLookupServices lookup;
  EndpointMetrics metrics;
  EndpointHooksList hooks;
  std::optional<std::string> proxy_url;
  std::shared_ptr<const DnsResolver> dns_resolver;
  std::shared_ptr<const HttpsTlsConfig> relay_tls;
  std::optional<std::string> user_data;
  std::optional<netmon::Monitor> monitor;
  std::mutex direct_lock;  // one direct-address update at a time
  // The id with the direct addresses, as watchers see it; `direct` holds the addresses alone and
  // is what the remote map is given. `update_direct_addrs` sets both.
  Watchable<EndpointAddress> addr;
  Watchable<std::vector<netmon::SocketAddr>> direct{std::vector<netmon::SocketAddr>{}};
  MappedAddrs mapped;
  // Ends the address watchers, and the receive loops at their next failed receive. The remote map
  // is given a child of `shutdown` instead.
  CancelToken closing;
  CancelToken shutdown;
  std::atomic<bool> closed{false};

  // Guards `knobs`, `random`, `held` and `held_to`. `knobs_on` is atomic so that `send` can skip
  // the lock when no knob is set.
  std::mutex knobs_lock;
  TestKnobs knobs;
  std::atomic<bool> knobs_on{false};
  std::mt19937_64 random{std::random_device{}()};
  // One slot only: while it is taken, no other datagram is held back.
  std::optional<std::vector<std::uint8_t>> held;  // reorder: the datagram held back
  std::optional<netmon::SocketAddr> held_to;

  // `id` is computed from the member `key` and `addr` from the member `id`, so the declaration
  // order of these three matters.
  Impl(SecretKey k, asio::any_io_executor ex) : key(std::move(k)), id(key.public_key()), executor(ex), addr(EndpointAddress{id, {}}) {}

  // Recomputes the direct addresses from the interface state; a change is announced and
  // published through the address-lookup services.
  void update_direct_addrs(const netmon::interfaces::State& state) {
    // Held from the computation to the publishing, so that two overlapping calls cannot publish
    // the older result last.
    std::lock_guard hold(direct_lock);
    auto now = local_direct_addrs(state, transports->ip_local_addrs());
    EndpointAddress next{id, {}};
    for (auto& d : now) next.addrs.emplace_back(d);
    direct.set(now);
    // `direct` is set in any case, but an unchanged address ends here: no count, no log line and
    // no new publication.
    if (!addr.set(next)) return;
    metrics.socket->update_direct_addrs.inc();
    std::string listed;
    for (auto& d : now) listed += (listed.empty() ? "" : ", ") + d.to_string();
    log::debug(kDirectAddrsTarget, "direct addresses", {{"addrs", "{" + listed + "}"}});
    publish_endpoint_data(now);
  }

  void publish_endpoint_data(const std::vector<netmon::SocketAddr>& now) {
    // User data alone is worth publishing; with neither addresses nor user data the services are
    // not called.
    if (now.empty() && !user_data) return;
    EndpointData data;
    for (auto& d : now) data.addrs.insert(d);
    data.user_data = user_data;
    lookup.publish(data);
  }

  // `seen` is the epoch of the state the caller has already handled, so a change that came before
  // this task first ran is still noticed. Changes that pile up during one round are handled as
  // one, with the newest state.
  Task<void> watch_network(Watchable<netmon::interfaces::State> state, std::uint64_t seen) {
    for (;;) {
      co_await changed(state, seen);
      auto [now, epoch] = state.get_with_epoch();
      seen = epoch;
      metrics.socket->actor_link_change.inc();
      // Comes before the remotes are told, because they read the direct addresses through the
      // watchable set here.
      update_direct_addrs(now);
      remotes->on_network_change(false);
    }
  }

  // The transmit's QUIC-side destination to the transport path it stands for.
  Task<void> route(const netmon::udp::Transmit& t) {
    // The class of the address decides who picks the path: for an endpoint-id address the remote
    // map does, for the others the address stands for exactly one path. `t` is a reference, so
    // callers must keep the transmit alive until this has finished.
    auto kind = MappedAddrKind::classify(t.destination);
    std::optional<transports::Addr> to;
    switch (kind.kind) {
      case MappedAddrKind::Kind::kMixed: {
        // The source is only warned about; the transmit still goes to the remote map.
        if (t.source && log::enabled(log::Level::kWarn, kSendTarget))
          log::warn(kSendTarget, "unexpected source address on an endpoint-id transmit",
                    {{"dst", t.destination.to_string()}, {"src_ip", t.source->to_string()}});
        co_await remotes->send_datagram(EndpointIdMappedAddr{t.destination.ip.bytes}, t);
        co_return;
      }
      case MappedAddrKind::Kind::kIp: to = transports::IpPath{canonical_addr(t.destination), t.source}; break;
      case MappedAddrKind::Kind::kRelay:
        // The mapped address is just a key into the table. Without an entry there is nowhere to
        // send, and QUIC copes with the drop as with lost packets.
        if (auto key = mapped.relay_addrs.get_key(RelayMappedAddr{t.destination.ip.bytes})) {
          to = transports::RelayPath{key->url, key->endpoint_id};
        } else {
          log::error(kSendTarget, "unknown RelayMappedAddr, dropped transmit");
          co_return;
        }
        break;
      case MappedAddrKind::Kind::kCustom:
        if (auto key = mapped.custom_addrs.get_key(CustomMappedAddr{t.destination.ip.bytes})) {
          std::optional<CustomAddr> local;
          // Custom mapped addresses are IPv6, so an IPv4 source is not looked up. An unknown
          // source leaves `local` empty, which does not stop the transmit.
          if (t.source && !t.source->is_v4()) local = mapped.custom_addrs.get_key(CustomMappedAddr{t.source->bytes});
          to = transports::CustomPath{*key, local};
        } else {
          log::error(kSendTarget, "unknown CustomMappedAddr, dropped transmit");
          co_return;
        }
        break;
    }
    transports::Transmit out{t.contents, t.ecn, t.segment_size};
    auto r = co_await transports->send(*to, out);
    // Skips building log strings on the busy path. A failed send goes on even without trace, since
    // it is logged at debug level.
    if (!log::enabled(log::Level::kTrace, kSendTarget) && r != transports::SendResult::kFailed) co_return;
    switch (r) {
      case transports::SendResult::kSent: {
        std::size_t seg = t.segment_size.value_or(0);
        // Rounds up, as the last segment may be short: 3000 bytes in segments of 1200 give (3000 +
        // 1199) / 1200 = 3 datagrams. No segment size, or zero, means one.
        std::size_t count = seg == 0 ? 1 : (t.contents.size() + seg - 1) / seg;
        log::trace(kSendTarget, "sent transmit",
                   {{"dst", t.destination.to_string()}, {"len", std::to_string(t.contents.size())},
                    {"datagram_count", std::to_string(count)}});
        break;
      }
      case transports::SendResult::kFailed: log::debug(kSendTarget, "dropped transmit: send failed", {{"dst", t.destination.to_string()}}); break;
      // A transport that is not ready loses the transmit; it is not queued for another try.
      case transports::SendResult::kPending:
        log::trace(kSendTarget, "transport pending, dropped transmit", {{"dst", t.destination.to_string()}});
        break;
      case transports::SendResult::kNoTransport: break;
    }
  }

  // Takes the destination and bytes by value, because the transmit they came from may be gone when
  // the timer fires. The coroutine frame owns `d`, which the new transmit only points into.
  Task<void> send_later(netmon::SocketAddr to, std::vector<std::uint8_t> d, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    netmon::udp::Transmit t{to, d, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
    co_await route(t);
  }

  // Each datagram of the transmit on its own, through the knobs.
  Task<void> send_with_knobs(const netmon::udp::Transmit& t) {
    // Without a segment size the whole content is one datagram. A zero size is treated the same,
    // or the loop would not advance. For 2500 bytes in segments of 1200 the pieces are 1200, 1200
    // and 100 bytes.
    std::size_t seg = t.segment_size.value_or(t.contents.size());
    if (seg == 0) seg = t.contents.size();
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      auto piece = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
      TestKnobs k;
      bool drop, hold_back;
      std::optional<std::vector<std::uint8_t>> release;
      std::optional<netmon::SocketAddr> release_to;
      {
        // All decisions are made in this block and the sending comes after it: a mutex must not
        // stay locked across a `co_await`, which may resume on another thread.
        std::lock_guard hold(knobs_lock);
        k = knobs;
        std::uniform_real_distribution<double> u(0, 1);
        drop = u(random) < k.loss;
        // Reordering is drawn only for a datagram that was not dropped, and only while the slot is
        // empty.
        hold_back = !drop && !held && u(random) < k.reorder;
        // The held datagram goes out behind the next one that is let through: if A is held and B
        // passes, the order is B, A. A dropped datagram does not release it.
        if (!drop && !hold_back && held) {
          release = std::move(held);
          release_to = held_to;
          // Moving out of an optional leaves it engaged, so without the reset the slot would still
          // look taken.
          held.reset();
        }
        if (hold_back) {
          held.emplace(piece.begin(), piece.end());
          held_to = t.destination;
        }
      }
      if (drop || hold_back) continue;
      std::vector<std::uint8_t> bytes(piece.begin(), piece.end());
      // The delayed sends run as tasks of their own, so the sender does not wait and the delays of
      // successive datagrams overlap instead of adding up. Each task owns its copy of the bytes.
      if (k.delay.count() > 0) {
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

  // One receive loop per IP transport: every buffer is accounted, then handed on datagram by
  // datagram with the address QUIC knows its source by.
  Task<void> recv_loop(std::shared_ptr<transports::IpTransport> ip, Receiver receiver) {
    // Up to 16 receives per batch, each buffer large enough for the largest UDP datagram or for
    // several merged into one. That costs 1 MiB per loop.
    constexpr std::size_t kGroups = 16;
    std::vector<std::vector<std::uint8_t>> storage(kGroups, std::vector<std::uint8_t>(65536));
    // These spans point into `storage`, whose vectors must therefore not be resized while the loop
    // runs.
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<netmon::udp::RecvMeta> metas(kGroups);
    std::vector<transports::Addr> sources(kGroups);
    std::string name = ip->config.ip.is_v4() ? "IpTransport(v4)" : "IpTransport(v6)";
    for (;;) {
      auto n = co_await ip->socket->recv(buffers, metas);
      if (!n) {
        // `closing` is looked at only after a failed receive. Any other failure is logged and
        // retried after 10 ms, which keeps a lasting error from spinning the loop.
        if (closing.is_cancelled()) co_return;
        log::debug(kSendTarget, "recv error: " + n.error().message, {{"transport", name}});
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      // The local address follows a rebind.
      netmon::SocketAddr local = ip->local_addr.get();
      for (std::size_t i = 0; i < *n; ++i) sources[i] = transports::IpPath{canonical_addr(metas[i].addr), std::nullopt};
      // Gets the metas writable and has to run before `deliver`, which takes each datagram's
      // source from them.
      transports::process_datagrams(std::span(metas.data(), *n), std::span<const transports::Addr>(sources.data(), *n), mapped,
                                    *metrics.socket);
      for (std::size_t i = 0; i < *n; ++i) deliver(storage[i], metas[i], local, receiver);
      // A receive that finds data ready does not wait: let the connections read what this
      // batch queued before taking the next, so the kernel's buffer, not theirs, holds the rest.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }

  // A relay or custom transport's loop: its sources become their mapped addresses.
  Task<void> other_recv_loop(std::shared_ptr<transports::Transport> t, Receiver receiver) {
    constexpr std::size_t kGroups = 4;
    std::vector<std::vector<std::uint8_t>> storage(kGroups, std::vector<std::uint8_t>(65536));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<netmon::udp::RecvMeta> metas(kGroups);
    std::vector<transports::Addr> sources(kGroups);
    std::string name = t->kind() == transports::Transport::Kind::kRelay ? "RelayTransport" : "CustomTransport";
    // Read once, when the loop starts, and reported for each datagram of this transport; a default
    // address stands in when there is none.
    netmon::SocketAddr local = transports->quic_local_addr().value_or(netmon::SocketAddr{});
    for (;;) {
      // The transport fills in `sources` itself, unlike in `recv_loop`, where they are derived
      // from the metas.
      auto n = co_await t->recv(buffers, metas, sources);
      if (!n) {
        if (closing.is_cancelled()) co_return;
        log::debug(kSendTarget, "recv error: " + n.error().message, {{"transport", name}});
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      transports::process_datagrams(std::span(metas.data(), *n), std::span<const transports::Addr>(sources.data(), *n), mapped,
                                    *metrics.socket);
      for (std::size_t i = 0; i < *n; ++i) deliver(storage[i], metas[i], local, receiver);
    }
  }

  void deliver(const std::vector<std::uint8_t>& buffer, const netmon::udp::RecvMeta& m, const netmon::SocketAddr& local,
               const Receiver& receiver) {
    // One buffer may hold several datagrams of `stride` bytes, the last one possibly shorter: 3000
    // bytes with a stride of 1200 are handed on as 1200, 1200 and 600. A stride of zero means a
    // single datagram; an empty buffer gives no call at all.
    std::size_t stride = m.stride == 0 ? m.len : m.stride;
    // A mapped address is a table key and has to reach QUIC unchanged, so only plain IP sources
    // are made canonical.
    auto from = MappedAddrKind::classify(m.addr).kind == MappedAddrKind::Kind::kIp ? canonical_addr(m.addr) : m.addr;
    for (std::size_t off = 0; off < m.len; off += stride) {
      std::size_t len = std::min(stride, m.len - off);
      // The span points into a buffer that the next receive overwrites, so the receiver must copy
      // what it wants to keep.
      receiver(local, from, std::span<const std::uint8_t>(buffer.data() + off, len), m.ecn);
    }
  }
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because `Impl` must be a complete type where its `unique_ptr` is destroyed.
Socket::~Socket() = default;

// `options.key` must hold a value. Until the `Socket` exists a failure simply returns, and `impl`
// takes down with it whatever was made so far.
Task<std::expected<std::shared_ptr<Socket>, EndpointBindError>> Socket::spawn(Options options) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(*options.key, executor);
  impl->user_data = std::move(options.user_data);
  impl->metrics = options.metrics;
  impl->metrics.address_lookup = impl->lookup;
  impl->hooks = options.hooks;
  impl->proxy_url = options.proxy_url;
  impl->dns_resolver = options.dns_resolver;
  impl->relay_tls = options.relay_tls;
  // At most one relay map is allowed; a second one is refused before anything is bound.
  std::size_t relays = 0;
  for (auto& t : options.transports) relays += std::holds_alternative<RelayMap>(t) ? 1 : 0;
  if (relays > 1) co_return std::unexpected(EndpointBindError(EndpointBindError::Kind::kInvalidTransportConfig));

  std::vector<IpConfig> ips;
  for (auto& t : options.transports)
    if (auto* ip = std::get_if<IpConfig>(&t)) ips.push_back(*ip);
  auto bound = transports::Transports::bind(executor, ips, std::move(options.extra_transports), impl->metrics.socket);
  if (!bound)
    co_return std::unexpected(
        EndpointBindError(EndpointBindError::Kind::kSockets, cause(ExternalError("io::Error", bound.error().message))));
  impl->transports = *bound;
  impl->runtime = std::make_shared<Runtime>(impl->id, executor);
  // The only wait of creation: the monitor reads the first interface state.
  auto monitor = co_await netmon::Monitor::create(executor, executor);
  if (!monitor) {
    co_return std::unexpected(EndpointBindError(EndpointBindError::Kind::kCreateNetmonMonitor,
                                                cause(ExternalError("netmon::Error", monitor.error().report()))));
  }
  impl->monitor.emplace(std::move(*monitor));
  RemoteMapConfig remotes;
  remotes.runtime = impl->runtime;
  remotes.transports = impl->transports;
  // Stays valid when `impl` is moved into the socket below, since that moves only the pointer.
  remotes.mapped = &impl->mapped;
  remotes.metrics = impl->metrics.socket;
  remotes.lookup = impl->lookup;
  remotes.direct_addrs = impl->direct;
  remotes.shutdown = impl->shutdown.child();
  remotes.clock = options.clock;
  remotes.max_remotes = options.max_remotes;
  impl->remotes = RemoteMap::create(std::move(remotes));
  // The constructor is private, which rules out `make_shared`. `impl` is empty from here on, hence
  // the pointer `m`.
  auto socket = std::shared_ptr<Socket>(new Socket(std::move(impl)));
  Impl* m = socket->impl_.get();
  m->self = socket;
  Watchable<netmon::interfaces::State> state = m->monitor->watch();
  // The epoch goes to the watch task together with the state, so a change between this read and
  // the task's first wait is not missed.
  auto [first, seen] = state.get_with_epoch();
  m->update_direct_addrs(first);
  // The values are passed as parameters, not captured: a coroutine copies its parameters into its
  // frame, while captures would die with the temporary lambda. `keep` holds the socket for as long
  // as the task runs.
  m->runtime->spawn([](std::shared_ptr<Socket> keep, Watchable<netmon::interfaces::State> state,
                       std::uint64_t seen) -> Task<void> {
    co_await keep->impl_->watch_network(std::move(state), seen);
  }(socket, state, seen), "network watch");
  // The engine holds the socket; the socket lets go of it at release.
  m->engine = quic::Engine::create(socket, m->runtime, std::move(options.engine));
  co_return socket;
}

void Socket::start_receiving(Receiver receiver) {
  // Each loop gets its own copy of `receiver`, so whatever state the copies share is reached from
  // all the loops. The transports are listed once, at this call.
  for (auto* list : {&impl_->transports->v4(), &impl_->transports->v6()})
    for (auto& ip : *list)
      impl_->runtime->spawn([](std::shared_ptr<Socket> keep, std::shared_ptr<transports::IpTransport> ip,
                               Receiver r) -> Task<void> { co_await keep->impl_->recv_loop(ip, r); }(shared_from_this(), ip,
                                                                                                     receiver),
                            "socket receive loop");
  for (auto& t : impl_->transports->others())
    impl_->runtime->spawn([](std::shared_ptr<Socket> keep, std::shared_ptr<transports::Transport> t,
                             Receiver r) -> Task<void> { co_await keep->impl_->other_recv_loop(t, r); }(shared_from_this(), t,
                                                                                                       receiver),
                          "socket receive loop");
}

Task<void> Socket::send(netmon::udp::Transmit transmit) {
  // The transmit is owned by this coroutine, but its contents are a view: the bytes must stay
  // valid until the send completes. Once the socket is closed, transmits are dropped without an
  // error.
  Impl& m = *impl_;
  if (m.closed.load()) co_return;
  // Relaxed order is enough, as the knobs themselves are read under their lock.
  if (m.knobs_on.load(std::memory_order_relaxed)) {
    co_await m.send_with_knobs(transmit);
  } else {
    co_await m.route(transmit);
  }
}

std::size_t Socket::max_transmit_segments() const { return impl_->transports->max_transmit_segments(); }

std::optional<netmon::SocketAddr> Socket::local_addr_for(const netmon::SocketAddr& destination) const {
  auto kind = MappedAddrKind::classify(destination);
  if (kind.kind == MappedAddrKind::Kind::kIp) {
    // The family is judged after `canonical_addr`, so a destination which that turns into IPv4
    // uses the IPv4 list. The first transport of the list answers for its family; with none bound
    // there is no address.
    auto to = canonical_addr(destination);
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

std::vector<netmon::SocketAddr> Socket::local_addrs() const { return impl_->transports->ip_local_addrs(); }

// This and the accessors below that return references point into `Impl`, so the results must not
// outlive the socket.
MappedAddrs& Socket::mapped_addrs() { return impl_->mapped; }
// Empty until the end of `spawn` and again after `release`; copy the pointer to keep the engine.
const std::shared_ptr<quic::Engine>& Socket::engine() const { return impl_->engine; }
const std::shared_ptr<RemoteMap>& Socket::remote_map() const { return impl_->remotes; }
const std::shared_ptr<transports::Transports>& Socket::transports() const { return impl_->transports; }
const EndpointMetrics& Socket::metrics() const { return impl_->metrics; }
const SecretKey& Socket::secret_key() const { return impl_->key; }
const EndpointHooksList& Socket::hooks() const { return impl_->hooks; }
const std::optional<std::string>& Socket::proxy_url() const { return impl_->proxy_url; }
const std::shared_ptr<const DnsResolver>& Socket::dns_resolver() const { return impl_->dns_resolver; }
const std::shared_ptr<const HttpsTlsConfig>& Socket::relay_tls() const { return impl_->relay_tls; }
const std::shared_ptr<Runtime>& Socket::runtime() const { return impl_->runtime; }
AddressLookupServices& Socket::address_lookup() { return impl_->lookup; }
EndpointAddress Socket::addr() const { return impl_->addr.get(); }
AddrWatcher Socket::watch_addr() const { return AddrWatcher(impl_->addr, impl_->closing); }

std::optional<EndpointIdMappedAddr> Socket::endpoint_mapped_addr(const EndpointId& remote) {
  // The remote's actor made it; a remote without one takes a free place only.
  if (auto a = impl_->mapped.endpoint_addrs.get_addr(remote)) return a;
  // The callback answers false for each entry it is asked about, so no entry is given up to make
  // room.
  return impl_->mapped.endpoint_addrs.get_or_create(remote, [](const EndpointId&) { return false; });
}

Task<ResolveOutcome> Socket::resolve_remote(EndpointAddress address) {
  EndpointId id = address.id;
  co_return co_await impl_->remotes->resolve_remote(id, transport_addrs(address));
}

Task<std::optional<PathWatcher>> Socket::add_connection(EndpointId remote, quic::QuicConnection conn) {
  ConnectionHandle handle;
  handle.id = conn.stable_id();
  handle.is_server = conn.is_server();
  handle.quic_remote = conn.remote_address();
  // Both callbacks hold the connection weakly, so that registering it does not keep it alive. Once
  // it is gone, `stats` gives none and `on_closed` drops its function without calling it.
  std::weak_ptr<quic::ConnState> weak = conn.state();
  handle.stats = [weak]() -> std::optional<PathStats> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    auto s = quic::QuicConnection(c).stats();
    return PathStats{s.rtt, s.bytes_sent, s.bytes_received, s.lost};
  };
  handle.on_closed = [weak](std::function<void(const std::string&)> f) {
    auto c = weak.lock();
    if (!c) return;
    quic::QuicConnection(c).set_on_closed([f = std::move(f)](const quic::CloseReason& r) { f(r.to_string()); });
  };
  co_return co_await impl_->remotes->add_connection(remote, std::move(handle));
}

void Socket::set_test_knobs(TestKnobs knobs) {
  std::lock_guard hold(impl_->knobs_lock);
  impl_->knobs = knobs;
  // One nonzero knob is enough to send everything through `send_with_knobs`: a delay of 5 ms with
  // no loss or reordering turns it on, and all zeros turn it off.
  impl_->knobs_on.store(knobs.loss > 0 || knobs.delay.count() > 0 || knobs.reorder > 0);
}

std::expected<void, std::string> Socket::rebind() {
  auto r = impl_->transports->rebind();
  if (!r) return std::unexpected(r.error().message);
  return {};
}

std::expected<void, std::string> Socket::rebind_on_new_ports() {
  for (auto* list : {&impl_->transports->v4(), &impl_->transports->v6()})
    for (auto& ip : *list) {
      // Stops at the first failure; sockets handled before it are already on their new ports.
      if (auto r = ip->socket->rebind_on_new_port(); !r) return std::unexpected(r.error().message);
      // `recv_loop` and `local_addr_for` read this value, so without the update they would go on
      // reporting the old port.
      if (auto a = ip->socket->local_addr()) ip->local_addr.set(*a);
    }
  return {};
}

const CancelToken& Socket::closing_token() const { return impl_->closing; }
const CancelToken& Socket::shutdown_token() const { return impl_->shutdown; }
bool Socket::is_closed() const { return impl_->closed.load(); }
// Stops `send` only. The receive loops and watchers end through the closing token, and the sockets
// are closed in `release`.
void Socket::set_closed() { impl_->closed.store(true); }

// Call it with `closing` already cancelled, or a receive loop whose receive fails will retry and
// keep the socket alive. The remotes go first because they send through the transports.
Task<void> Socket::release() {
  impl_->remotes->shutdown();
  co_await impl_->transports->close();
  impl_->monitor.reset();
  // Breaks the cycle between engine and socket. The engine may hold the last other reference, so
  // the caller must keep its own until this returns.
  impl_->engine.reset();
}

}  // namespace yw::peer
