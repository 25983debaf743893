#include "peer/portmap/mapper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/async_wake.hpp"
#include "core/exception_text.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "netmon/interfaces.hpp"
#include "peer/portmap/upnp.hpp"
#include "peer/portmap/wire.hpp"

namespace yw::peer::portmap {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "yw_peer::portmap";
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

enum class Protocol : std::uint8_t { kPcp, kNatPmp, kUpnp };

std::string_view protocol_name(Protocol p) {
  switch (p) {
    case Protocol::kPcp: return "PCP";
    case Protocol::kNatPmp: return "NAT-PMP";
    case Protocol::kUpnp: return "UPnP";
  }
  return "?";
}

asio::ip::address_v4 to_asio(const netmon::IpAddr& ip) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
}
netmon::IpAddr from_asio(const asio::ip::address_v4& ip) {
  auto b = ip.to_bytes();
  return netmon::IpAddr::v4(b[0], b[1], b[2], b[3]);
}

Task<void> sleep_until(Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(kAsTuple);
}

// Runs blocking work on a thread of its own and waits for it at most `limit`. The thread
// shares nothing with the caller but the result slot, so an abandoned call can finish late
// without touching anything that is gone.
template <class R>
Task<std::optional<R>> run_blocking(std::function<R()> work, milliseconds limit, const CancelToken* stop = nullptr) {
  struct Slot {
    std::mutex lock;
    std::optional<R> result;
    std::atomic<bool> done{false};
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, work = std::move(work)] {
    auto r = work();
    std::lock_guard hold(slot->lock);
    slot->result.emplace(std::move(r));
    slot->done.store(true);
  }).detach();
  auto deadline = Clock::now() + limit;
  while (!slot->done.load()) {
    if (Clock::now() >= deadline || (stop && stop->is_cancelled())) co_return std::nullopt;
    co_await sleep_until(std::min(deadline, Clock::now() + milliseconds(20)));
  }
  std::lock_guard hold(slot->lock);
  co_return std::move(slot->result);
}

struct Gateway {
  netmon::IpAddr router;
  netmon::IpAddr client;  // our address towards it
  bool operator==(const Gateway&) const = default;
};

// The IPv4 default gateway and the local address the system uses to reach it.
std::optional<Gateway> find_gateway() {
  auto info = netmon::interfaces::probe_home_router();
  if (!info || !info->gateway.is_v4()) return std::nullopt;
  boost::system::error_code ec;
  asio::io_context io;
  udp::socket probe(io);
  probe.open(udp::v4(), ec);
  if (!ec) probe.connect(udp::endpoint(to_asio(info->gateway), kServerPort), ec);
  if (ec) return std::nullopt;
  auto local = probe.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  return Gateway{info->gateway, from_asio(local.address().to_v4())};
}

// Sends `request` until `accept` takes a reply, resending after 250 ms, then 500 ms and so on,
// up to `limit`. Replies that `accept` refuses cost a look and nothing else.
template <class T>
Task<std::optional<T>> exchange(udp::socket& socket, const std::vector<std::uint8_t>& request,
                                std::function<std::optional<T>(std::span<const std::uint8_t>)> accept, milliseconds limit,
                                const CancelToken& stop) {
  auto executor = co_await asio::this_coro::executor;
  std::array<std::uint8_t, 1100> buffer;
  auto deadline = Clock::now() + limit;
  milliseconds gap(250);
  while (Clock::now() < deadline && !stop.is_cancelled()) {
    (void)co_await socket.async_send(asio::buffer(request), kAsTuple);
    auto resend = std::min(deadline, Clock::now() + gap);
    gap *= 2;
    while (Clock::now() < resend) {
      asio::steady_timer timer(executor, resend);
      auto got = co_await (socket.async_receive(asio::buffer(buffer), kAsTuple) || timer.async_wait(kAsTuple) ||
                           cancelled(stop));
      if (got.index() == 2) co_return std::nullopt;
      if (got.index() == 1) break;
      auto [ec, n] = std::get<0>(got);
      if (ec) {
        // An ICMP error (nothing listening) says no more than silence would.
        co_await sleep_until(resend);
        break;
      }
      if (auto taken = accept(std::span<const std::uint8_t>(buffer.data(), n))) co_return taken;
    }
  }
  co_return std::nullopt;
}

struct Mapping {
  Protocol protocol = Protocol::kPcp;
  Gateway gateway;
  std::uint16_t internal_port = 0;
  netmon::SocketAddr external;
  Nonce nonce{};
  upnp::Service service;
  Clock::time_point renew_at, expires_at;
};

struct Pending {
  std::optional<std::uint16_t> port;
  bool procure = false;
  bool deactivate = false;
};

struct Shared {
  Options options;
  Watchable<std::optional<netmon::SocketAddr>> external{std::nullopt};
  Watchable<std::uint64_t> kick{0};
  Watchable<bool> ended{false};
  CancelToken closing;
  std::mutex lock;
  Pending pending;

  // The task's own state.
  std::optional<std::uint16_t> local_port;
  std::optional<Mapping> mapping;

  explicit Shared(Options o) : options(std::move(o)) {}

  void wake() {
    kick.modify([](std::uint64_t& n) { ++n; });
  }

  std::uint32_t asked_lifetime() const { return static_cast<std::uint32_t>(options.lifetime.count()); }

  // Renewal at half the granted lifetime (never more than we asked for), at least a second apart.
  void set_times(Mapping& m, std::uint32_t granted) const {
    auto now = Clock::now();
    auto life = std::chrono::seconds(std::min(granted, asked_lifetime()));
    m.expires_at = now + life;
    m.renew_at = now + std::max<Clock::duration>(life / 2, std::chrono::seconds(1));
  }

  // A socket connected to the gateway's PCP and NAT-PMP port: the kernel drops what others send.
  static Task<std::optional<udp::socket>> to_gateway(const Gateway& gw) {
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.connect(udp::endpoint(to_asio(gw.router), kServerPort), ec);
    if (ec) co_return std::nullopt;
    co_return std::optional<udp::socket>(std::move(socket));
  }

  Task<std::optional<Mapping>> map_pcp(const Gateway& gw, std::uint16_t port, const Mapping* previous) {
    auto socket = co_await to_gateway(gw);
    if (!socket) co_return std::nullopt;
    pcp::MapRequest request{gw.client, {}, port, asked_lifetime(), std::nullopt};
    if (previous) {
      // A renewal keeps its nonce, so the gateway knows it for the same mapping.
      request.nonce = previous->nonce;
      request.suggested = previous->external;
    } else {
      random_bytes(request.nonce);
    }
    std::function<std::optional<pcp::MapResponse>(std::span<const std::uint8_t>)> accept =
        [&request](std::span<const std::uint8_t> d) -> std::optional<pcp::MapResponse> {
      // Taken as a refusal, so NAT-PMP is tried at once.
      if (pcp::is_version_refusal(d)) return pcp::MapResponse{pcp::kUnsupportedVersion, 0, 0, {}};
      return pcp::decode(d, request);
    };
    auto reply = co_await exchange(*socket, pcp::encode(request), accept, options.udp_limit, closing);
    if (!reply) co_return std::nullopt;
    if (reply->result != pcp::kSuccess || reply->lifetime == 0) {
      log::debug(kTarget, "PCP refused the mapping", {{"result", std::to_string(reply->result)}});
      co_return std::nullopt;
    }
    Mapping m{Protocol::kPcp, gw, port, reply->external, request.nonce, {}, {}, {}};
    set_times(m, reply->lifetime);
    co_return m;
  }

  Task<std::optional<Mapping>> map_natpmp(const Gateway& gw, std::uint16_t port, const Mapping* previous) {
    auto socket = co_await to_gateway(gw);
    if (!socket) co_return std::nullopt;
    std::function<std::optional<natpmp::AddressResponse>(std::span<const std::uint8_t>)> accept_address =
        [](std::span<const std::uint8_t> d) { return natpmp::decode_address(d); };
    auto address = co_await exchange(*socket, natpmp::encode_address_request(), accept_address, options.udp_limit, closing);
    if (!address || address->result != natpmp::kSuccess) co_return std::nullopt;
    EpochSeen seen{address->epoch, Clock::now()};
    std::function<std::optional<natpmp::MapResponse>(std::span<const std::uint8_t>)> accept_map =
        [&seen, port](std::span<const std::uint8_t> d) -> std::optional<natpmp::MapResponse> {
      auto m = natpmp::decode_map(d, port);
      // Moments after the address answer the gateway's epoch cannot have fallen behind.
      if (!m || !seen.admits(m->epoch, Clock::now())) return std::nullopt;
      return m;
    };
    std::uint16_t suggested = previous ? previous->external.port : port;
    auto reply = co_await exchange(*socket, natpmp::encode_map_request(port, suggested, asked_lifetime()), accept_map,
                                   options.udp_limit, closing);
    if (!reply) co_return std::nullopt;
    if (reply->result != natpmp::kSuccess || reply->lifetime == 0 || reply->external_port == 0) {
      log::debug(kTarget, "NAT-PMP refused the mapping", {{"result", std::to_string(reply->result)}});
      co_return std::nullopt;
    }
    Mapping m{Protocol::kNatPmp, gw, port, netmon::SocketAddr{address->external, reply->external_port, 0, 0}, {}, {}, {}, {}};
    set_times(m, reply->lifetime);
    co_return m;
  }

  // The gateway's answer to our search; answers from any other host are not looked at twice.
  Task<std::optional<std::string>> search(const Gateway& gw) {
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(to_asio(gw.client), 0), ec);
    if (!ec) socket.set_option(asio::ip::multicast::hops(2), ec);
    if (ec) co_return std::nullopt;
    auto request = upnp::search_request();
    std::array<char, 2048> buffer;
    udp::endpoint from;
    auto group = udp::endpoint(asio::ip::make_address_v4(std::string(upnp::kSsdpGroup)), upnp::kSsdpPort);
    auto direct = udp::endpoint(to_asio(gw.router), upnp::kSsdpPort);
    auto deadline = Clock::now() + options.search_limit;
    auto executor = co_await asio::this_coro::executor;
    for (int round = 0; Clock::now() < deadline && !closing.is_cancelled(); ++round) {
      if (round < 2) {
        (void)co_await socket.async_send_to(asio::buffer(request), group, kAsTuple);
        (void)co_await socket.async_send_to(asio::buffer(request), direct, kAsTuple);
      }
      auto until = std::min(deadline, Clock::now() + milliseconds(500));
      while (Clock::now() < until) {
        asio::steady_timer timer(executor, until);
        auto got = co_await (socket.async_receive_from(asio::buffer(buffer), from, kAsTuple) || timer.async_wait(kAsTuple) ||
                             cancelled(closing));
        if (got.index() == 2) co_return std::nullopt;
        if (got.index() == 1) break;
        auto [rec, n] = std::get<0>(got);
        if (rec) break;
        if (!from.address().is_v4() || from_asio(from.address().to_v4()) != gw.router) continue;
        if (auto location = upnp::answer_location(std::string_view(buffer.data(), n), gw.router)) co_return location;
      }
    }
    co_return std::nullopt;
  }

  Task<std::optional<Mapping>> map_upnp(const Gateway& gw, std::uint16_t port, const Mapping* previous) {
    std::optional<std::string> location = co_await search(gw);
    if (!location) co_return std::nullopt;
    std::uint16_t external_port = previous ? previous->external.port : port;
    auto lifetime = asked_lifetime();
    // A mapping that arrives after we stopped waiting is deleted again by the late call itself.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::function<std::expected<upnp::Mapping, std::string>()> work = [location = *location, gw, port, external_port,
                                                                         lifetime, abandoned] {
      auto m = upnp::add_mapping(location, gw.router, gw.client, port, external_port, lifetime);
      if (m && abandoned->load()) (void)upnp::delete_mapping(m->service, m->external.port);
      return m;
    };
    auto done = co_await run_blocking(std::move(work), options.upnp_limit, &closing);
    if (!done) {
      abandoned->store(true);
      log::debug(kTarget, "UPnP gave no answer in time");
      co_return std::nullopt;
    }
    if (!*done) {
      log::debug(kTarget, "UPnP: " + done->error());
      co_return std::nullopt;
    }
    Mapping m{Protocol::kUpnp, gw, port, (*done)->external, {}, (*done)->service, {}, {}};
    if ((*done)->lease == 0) {
      // Kept until deleted; refreshed now and then all the same.
      set_times(m, lifetime);
      m.expires_at = Clock::time_point::max();
    } else {
      set_times(m, (*done)->lease);
    }
    co_return m;
  }

  Task<std::optional<Mapping>> try_protocol(Protocol p, const Gateway& gw, std::uint16_t port, const Mapping* previous) {
    const Mapping* same = previous && previous->protocol == p ? previous : nullptr;
    switch (p) {
      case Protocol::kPcp: co_return co_await map_pcp(gw, port, same);
      case Protocol::kNatPmp: co_return co_await map_natpmp(gw, port, same);
      case Protocol::kUpnp: co_return co_await map_upnp(gw, port, same);
    }
    co_return std::nullopt;
  }

  bool enabled(Protocol p) const {
    switch (p) {
      case Protocol::kPcp: return options.pcp;
      case Protocol::kNatPmp: return options.natpmp;
      case Protocol::kUpnp: return options.upnp;
    }
    return false;
  }

  // Gets a mapping, or renews the one we have when it is due.
  Task<void> procure(bool due) {
    if (!local_port) co_return;
    std::function<std::optional<Gateway>()> work = [] { return find_gateway(); };
    auto found = co_await run_blocking(std::move(work), milliseconds(2000));
    std::optional<Gateway> gw = found ? *found : std::nullopt;
    if (mapping && (!gw || mapping->gateway != *gw || mapping->internal_port != *local_port)) {
      // Another gateway (or none): the old mapping cannot be reached any more.
      log::debug(kTarget, "gateway changed, mapping dropped");
      mapping.reset();
      external.set(std::nullopt);
    }
    if (!gw) {
      log::debug(kTarget, "no IPv4 default gateway");
      co_return;
    }
    if (mapping && !due) co_return;
    std::vector<Protocol> order{Protocol::kPcp, Protocol::kNatPmp, Protocol::kUpnp};
    if (mapping) {
      std::erase(order, mapping->protocol);
      order.insert(order.begin(), mapping->protocol);
    }
    for (Protocol p : order) {
      if (!enabled(p) || closing.is_cancelled()) continue;
      auto got = co_await try_protocol(p, *gw, *local_port, mapping ? &*mapping : nullptr);
      if (!got) continue;
      log::debug(kTarget, "mapped through " + std::string(protocol_name(p)),
                 {{"external", got->external.to_string()}, {"internal_port", std::to_string(got->internal_port)}});
      mapping = std::move(got);
      external.set(mapping->external);
      co_return;
    }
    if (mapping && Clock::now() < mapping->expires_at) {
      // Kept until it runs out; asked again halfway there.
      auto left = mapping->expires_at - Clock::now();
      mapping->renew_at = Clock::now() + std::max<Clock::duration>(left / 2, std::chrono::seconds(1));
      log::debug(kTarget, "renewal failed, mapping kept until it expires");
      co_return;
    }
    log::debug(kTarget, "no port mapping service answered");
    mapping.reset();
    external.set(std::nullopt);
  }

  // Deletes the mapping on the gateway, waiting at most `limit`.
  Task<void> release(milliseconds limit) {
    if (!mapping) co_return;
    Mapping m = *std::exchange(mapping, std::nullopt);
    external.set(std::nullopt);
    if (m.protocol == Protocol::kUpnp) {
      std::function<std::expected<void, std::string>()> work = [service = m.service, port = m.external.port] {
        return upnp::delete_mapping(service, port);
      };
      auto done = co_await run_blocking(std::move(work), limit);
      if (done && !*done) log::debug(kTarget, "UPnP: " + done->error());
      co_return;
    }
    auto socket = co_await to_gateway(m.gateway);
    if (!socket) co_return;
    // The deletion runs after closing has begun: only its limit ends it.
    CancelToken never;
    if (m.protocol == Protocol::kPcp) {
      pcp::MapRequest request{m.gateway.client, m.nonce, m.internal_port, 0, std::nullopt};
      std::function<std::optional<pcp::MapResponse>(std::span<const std::uint8_t>)> accept =
          [&request](std::span<const std::uint8_t> d) { return pcp::decode(d, request); };
      (void)co_await exchange(*socket, pcp::encode(request), accept, limit, never);
    } else {
      std::function<std::optional<natpmp::MapResponse>(std::span<const std::uint8_t>)> accept =
          [port = m.internal_port](std::span<const std::uint8_t> d) { return natpmp::decode_map(d, port); };
      (void)co_await exchange(*socket, natpmp::encode_map_request(m.internal_port, 0, 0), accept, limit, never);
    }
    log::debug(kTarget, "mapping deleted", {{"external", m.external.to_string()}});
  }

  Task<void> run() {
    for (;;) {
      std::uint64_t seen = kick.epoch();
      Pending p;
      {
        std::lock_guard hold(lock);
        p = std::exchange(pending, Pending{});
      }
      if (closing.is_cancelled()) break;
      if (p.port && p.port != local_port) {
        co_await release(options.close_limit);
        local_port = p.port;
      }
      if (p.deactivate) co_await release(options.close_limit);
      if (mapping && Clock::now() >= mapping->expires_at) {
        log::debug(kTarget, "mapping expired", {{"external", mapping->external.to_string()}});
        mapping.reset();
        external.set(std::nullopt);
      }
      bool due = mapping && Clock::now() >= mapping->renew_at;
      if (due || p.procure) co_await procure(due);
      if (closing.is_cancelled()) break;
      auto wake = mapping ? std::min(mapping->renew_at, mapping->expires_at) : Clock::now() + std::chrono::hours(1);
      asio::steady_timer timer(co_await asio::this_coro::executor, wake);
      co_await (changed(kick, seen) || timer.async_wait(kAsTuple) || cancelled(closing));
    }
    co_await release(options.close_limit);
    ended.set(true);
  }
};

class Client final : public PortMapper {
 public:
  Client(asio::any_io_executor executor, Options options) : shared_(std::make_shared<Shared>(std::move(options))) {
    auto s = shared_;
    // A loop that fails (a bug) is logged, and the client holds no mapping from then on: its
    // close has nothing to wait for.
    asio::co_spawn(executor, [s]() -> Task<void> { co_await s->run(); }, [s](std::exception_ptr failure) {
      if (!failure) return;
      log::error(kTarget, "port mapping failed: " + exception_text(failure));
      s->external.set(std::nullopt);
      s->ended.set(true);
    });
  }
  ~Client() override { shared_->closing.cancel(); }

  void set_local_port(std::uint16_t port) override {
    {
      std::lock_guard hold(shared_->lock);
      shared_->pending.port = port;
    }
    shared_->wake();
  }
  void procure() override {
    {
      std::lock_guard hold(shared_->lock);
      shared_->pending.procure = true;
    }
    shared_->wake();
  }
  void deactivate() override {
    {
      std::lock_guard hold(shared_->lock);
      shared_->pending.deactivate = true;
      shared_->pending.procure = false;
    }
    shared_->wake();
  }
  Watchable<std::optional<netmon::SocketAddr>> external() const override { return shared_->external; }

  Task<void> close() override {
    auto s = shared_;
    s->closing.cancel();
    // The deletion is bounded by itself; this bounds the rest.
    asio::steady_timer limit(co_await asio::this_coro::executor, s->options.close_limit + milliseconds(1000));
    co_await (until(s->ended) || limit.async_wait(kAsTuple));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<PortMapper> make_client(asio::any_io_executor executor, Options options) {
  return std::make_shared<Client>(std::move(executor), std::move(options));
}

}  // namespace yw::peer::portmap
