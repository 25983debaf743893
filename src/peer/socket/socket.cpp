#include "peer/socket/socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "core/watchable.hpp"
#include "netmon/monitor.hpp"
#include "netmon/udp_socket.hpp"

namespace yw::peer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "yw_peer::socket";
constexpr std::string_view kEventTarget = "yw_peer::events::conn";
constexpr std::string_view kDirectAddrsTarget = "yw_peer::events::direct_addrs";
constexpr std::size_t kInboxSize = 256;
constexpr std::size_t kMaxAddrsPerRemote = 16;

// A reply that arrives once, or is dropped.
template <class T>
struct OneShot {
  std::mutex lock;
  std::optional<T> value;
  bool dropped = false;
  Watchable<std::uint64_t> epoch{0};

  void send(T v) {
    {
      std::lock_guard hold(lock);
      value = std::move(v);
    }
    epoch.modify([](std::uint64_t& n) { ++n; });
  }
  void drop() {
    {
      std::lock_guard hold(lock);
      if (value) return;
      dropped = true;
    }
    epoch.modify([](std::uint64_t& n) { ++n; });
  }
  // None when dropped.
  Task<std::optional<T>> receive() {
    for (;;) {
      std::uint64_t seen = epoch.epoch();
      {
        std::lock_guard hold(lock);
        if (value) co_return std::move(*value);
        if (dropped) co_return std::nullopt;
      }
      co_await changed(epoch, seen);
    }
  }
};

// The sending half: dropping it unanswered is seen as a dropped reply.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<OneShot<T>> shot) : shot_(std::move(shot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender() {
    if (shot_) shot_->drop();
  }
  void send(T value) {
    if (auto s = std::move(shot_)) s->send(std::move(value));
  }

 private:
  std::shared_ptr<OneShot<T>> shot_;
};

struct ResolveRemoteMsg {
  EndpointAddress address;
  std::shared_ptr<ReplySender<ResolveOutcome>> reply;
};
struct AddConnectionMsg {
  EndpointId remote;
  netmon::SocketAddr quic_remote;
  std::uint64_t conn_id = 0;
  std::shared_ptr<ReplySender<std::optional<PathsHandle>>> reply;
};
using ActorMessage = std::variant<std::monostate, ResolveRemoteMsg, AddConnectionMsg>;
using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, ActorMessage)>;

struct Remote {
  std::vector<netmon::SocketAddr> direct;
  std::map<std::uint64_t, std::shared_ptr<Paths>> conns;
  std::uint64_t last_used = 0;
  // Resolve requests waiting for the one address lookup that runs for this remote.
  std::vector<std::shared_ptr<ReplySender<ResolveOutcome>>> waiting;
  bool looking_up = false;
};

netmon::SocketAddr canonical(netmon::SocketAddr a) {
  if (!a.ip.is_v4()) {
    static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), a.ip.bytes.begin())) {
      return {netmon::IpAddr::v4(a.ip.bytes[12], a.ip.bytes[13], a.ip.bytes[14], a.ip.bytes[15]), a.port, 0, 0};
    }
    a.flowinfo = 0;
    a.scope_id = 0;
  }
  return a;
}

}  // namespace

std::vector<netmon::SocketAddr> local_direct_addrs(const netmon::interfaces::State& state,
                                                   const std::vector<netmon::SocketAddr>& bound) {
  auto deprecated = [&state](const netmon::IpAddr& ip) {
    for (auto& [name, interface] : state.interfaces)
      for (auto& net : interface.addrs)
        if (auto* v6 = std::get_if<netmon::interfaces::V6>(&net); v6 && v6->net.addr == ip) return v6->flags.deprecated;
    return false;
  };
  std::vector<netmon::SocketAddr> out;
  auto add = [&](netmon::SocketAddr a) {
    if (!a.ip.is_v4() && deprecated(a.ip)) return;
    a = canonical(a);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (auto& b : bound) {
    std::size_t width = b.ip.is_v4() ? 4 : 16;
    bool unspecified = std::all_of(b.ip.bytes.begin(), b.ip.bytes.begin() + width, [](std::uint8_t x) { return x == 0; });
    if (!unspecified) {
      add(b);
      continue;
    }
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
  std::sort(out.begin(), out.end(), [](const netmon::SocketAddr& x, const netmon::SocketAddr& y) {
    if (x.ip != y.ip) return x.ip < y.ip;
    return x.port < y.port;
  });
  return out;
}

AddrWatcher::AddrWatcher(Watchable<EndpointAddress> value, CancelToken closing)
    : value_(std::move(value)), closing_(std::move(closing)), seen_(value_.epoch()) {}

EndpointAddress AddrWatcher::get() const { return value_.get(); }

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

std::optional<RelayUrl> EndpointAddress::first_relay() const {
  for (auto& a : addrs)
    if (auto* url = std::get_if<RelayUrl>(&a)) return *url;
  return std::nullopt;
}

struct Socket::Impl {
  EndpointId id;
  asio::any_io_executor executor;
  std::shared_ptr<Runtime> runtime;
  std::weak_ptr<Socket> self;
  std::shared_ptr<netmon::udp::UdpSocket> v4, v6;
  AddressLookupServices lookup;
  std::optional<std::string> user_data;
  std::optional<netmon::Monitor> monitor;
  std::mutex direct_lock;  // one direct-address update at a time
  Watchable<EndpointAddress> addr;
  MappedAddrs mapped;
  Inbox inbox;
  CancelToken closing;
  CancelToken shutdown;
  CancelToken actor_token;
  std::atomic<bool> closed{false};
  Watchable<bool> actor_done{false};

  // Written by the actor alone; the send path reads it.
  mutable std::shared_mutex remotes_lock;
  std::map<EndpointId, Remote> remotes;
  std::size_t max_remotes = 4096;  // one without connections goes first when full
  std::uint64_t use_clock = 0;

  std::mutex knobs_lock;
  TestKnobs knobs;
  std::atomic<bool> knobs_on{false};
  std::mt19937_64 random{std::random_device{}()};
  std::optional<std::vector<std::uint8_t>> held;  // reorder: the datagram held back
  std::optional<netmon::SocketAddr> held_to;

  Impl(EndpointId i, asio::any_io_executor ex)
      : id(i), executor(ex), addr(EndpointAddress{i, {}}), inbox(ex, kInboxSize), actor_token(shutdown.child()) {}

  std::vector<netmon::SocketAddr> bound_addrs() const {
    std::vector<netmon::SocketAddr> out;
    for (auto& s : {v4, v6})
      if (s)
        if (auto a = s->local_addr()) out.push_back(*a);
    return out;
  }

  // Recomputes the direct addresses from the interface state; a change is announced and
  // published through the address-lookup services.
  void update_direct_addrs(const netmon::interfaces::State& state) {
    std::lock_guard hold(direct_lock);
    auto direct = local_direct_addrs(state, bound_addrs());
    EndpointAddress next{id, {}};
    for (auto& d : direct) next.addrs.emplace_back(d);
    if (!addr.set(next)) return;
    std::string listed;
    for (auto& d : direct) listed += (listed.empty() ? "" : ", ") + d.to_string();
    log::debug(kDirectAddrsTarget, "direct addresses", {{"addrs", "{" + listed + "}"}});
    publish_endpoint_data(direct);
  }

  void publish_endpoint_data(const std::vector<netmon::SocketAddr>& direct) {
    if (direct.empty() && !user_data) return;
    EndpointData data;
    for (auto& d : direct) data.addrs.insert(d);
    data.user_data = user_data;
    lookup.publish(data);
  }

  Task<void> watch_network(Watchable<netmon::interfaces::State> state, std::uint64_t seen) {
    for (;;) {
      co_await changed(state, seen);
      auto [now, epoch] = state.get_with_epoch();
      seen = epoch;
      update_direct_addrs(now);
    }
  }

  // Adds direct addresses for a remote; true when it then has one.
  bool add_direct(const EndpointId& remote, const std::vector<netmon::SocketAddr>& addrs) {
    std::unique_lock hold(remotes_lock);
    auto it = remotes.find(remote);
    if (it == remotes.end()) return false;
    Remote& r = it->second;
    for (auto& a : addrs) {
      auto c = canonical(a);
      if (std::find(r.direct.begin(), r.direct.end(), c) == r.direct.end() && r.direct.size() < kMaxAddrsPerRemote)
        r.direct.push_back(c);
    }
    return !r.direct.empty();
  }

  // Answers every resolve request waiting for `remote`'s lookup; none drops them.
  void finish_lookup(const EndpointId& remote, std::optional<ResolveOutcome> outcome) {
    std::vector<std::shared_ptr<ReplySender<ResolveOutcome>>> waiting;
    {
      std::unique_lock hold(remotes_lock);
      auto it = remotes.find(remote);
      if (it == remotes.end()) return;
      waiting.swap(it->second.waiting);
      it->second.looking_up = false;
    }
    if (outcome)
      for (auto& w : waiting) w->send(*outcome);
  }

  // The remote has no known address: ask the address-lookup services until one yields a
  // usable address for it, or all have answered.
  Task<void> run_lookup(std::shared_ptr<Socket> keep, EndpointId remote) {
    struct Unfinished {
      Impl* impl;
      EndpointId remote;
      bool done = false;
      // A cancelled lookup drops the waiting replies: their connects see the socket gone.
      ~Unfinished() {
        if (!done) impl->finish_lookup(remote, std::nullopt);
      }
    } guard{this, remote};
    auto stream = lookup.resolve(remote);
    std::optional<ResolveOutcome> outcome;
    while (auto element = co_await stream.next()) {
      if (auto* item = std::get_if<Item>(&*element)) {
        if (item->endpoint_info.endpoint_id != remote) {
          log::debug(kTarget, "Address Lookup emitted item for wrong remote endpoint");
          continue;
        }
        std::vector<netmon::SocketAddr> ips;
        for (auto& a : item->endpoint_info.data.addrs)
          if (auto* ip = std::get_if<netmon::SocketAddr>(&a)) ips.push_back(*ip);
        if (add_direct(remote, ips)) {
          outcome = std::monostate{};
          break;
        }
      } else if (auto* error = std::get_if<AddressLookupError>(&*element)) {
        if (error->kind() == AddressLookupError::Kind::kNoServiceConfigured) {
          log::debug(kTarget, "Address Lookup not configured");
        } else {
          log::debug(kTarget, "Address Lookup failed: " + error->to_string());
        }
        outcome = std::move(*error);
        break;
      }
      // A single service's failure was logged by the registry; the others go on.
    }
    // Items came, but none with an address we can use.
    if (!outcome) outcome = AddressLookupError::no_results({});
    guard.done = true;
    finish_lookup(remote, std::move(outcome));
    (void)keep;
  }

  std::shared_ptr<netmon::udp::UdpSocket> socket_for(const netmon::SocketAddr& a) const { return a.ip.is_v4() ? v4 : v6; }

  // The remote's path: its first direct address that one of our sockets can reach.
  std::optional<netmon::SocketAddr> direct_for(const EndpointId& remote) const {
    std::shared_lock hold(remotes_lock);
    auto it = remotes.find(remote);
    if (it == remotes.end()) return std::nullopt;
    for (auto& a : it->second.direct)
      if (socket_for(a)) return a;
    return std::nullopt;
  }

  // Makes room for one more remote; false when every remote has connections.
  bool make_room() {
    if (remotes.size() < max_remotes) return true;
    auto victim = remotes.end();
    for (auto it = remotes.begin(); it != remotes.end(); ++it) {
      if (!it->second.conns.empty() || it->second.looking_up) continue;
      if (victim == remotes.end() || it->second.last_used < victim->second.last_used) victim = it;
    }
    if (victim == remotes.end()) return false;
    remotes.erase(victim);
    return true;
  }

  Remote* remote_entry(const EndpointId& id_) {
    std::unique_lock hold(remotes_lock);
    auto it = remotes.find(id_);
    if (it == remotes.end()) {
      if (!make_room()) return nullptr;
      it = remotes.emplace(id_, Remote{}).first;
    }
    it->second.last_used = ++use_clock;
    return &it->second;
  }

  // A remote with an actor entry keeps its mapped address.
  bool may_evict(const EndpointId& key) {
    std::shared_lock hold(remotes_lock);
    return !remotes.contains(key);
  }

  void handle(ResolveRemoteMsg& m) {
    bool known = false;
    {
      if (!remote_entry(m.address.id)) {
        m.reply->send(RemotesFull{});
        return;
      }
      std::unique_lock hold(remotes_lock);
      Remote& r = remotes.at(m.address.id);
      for (auto& a : m.address.ip_addrs()) {
        auto c = canonical(a);
        if (std::find(r.direct.begin(), r.direct.end(), c) == r.direct.end() && r.direct.size() < kMaxAddrsPerRemote)
          r.direct.push_back(c);
      }
      known = !r.direct.empty();
    }
    if (known) {
      m.reply->send(std::monostate{});
      return;
    }
    // Without address-lookup services a remote with no known address has no answer to wait for.
    if (lookup.size() == 0) {
      log::debug(kTarget, "Address Lookup not configured");
      m.reply->send(AddressLookupError::no_service_configured());
      return;
    }
    auto keep = self.lock();
    if (!keep) return;  // the dropped reply says the socket is gone
    {
      std::unique_lock hold(remotes_lock);
      Remote& r = remotes.at(m.address.id);
      r.waiting.push_back(std::move(m.reply));
      if (r.looking_up) return;
      r.looking_up = true;
    }
    if (!runtime->spawn(run_lookup(keep, m.address.id), "address lookup")) finish_lookup(m.address.id, std::nullopt);
  }

  void handle(AddConnectionMsg& m) {
    if (!remote_entry(m.remote)) return;  // the dropped reply says it could not be registered
    auto paths = std::make_shared<Paths>();
    std::unique_lock hold(remotes_lock);
    Remote& r = remotes.at(m.remote);
    auto kind = MappedAddrKind::classify(m.quic_remote);
    if (kind.kind == MappedAddrKind::Kind::kIp) {
      auto c = canonical(m.quic_remote);
      paths->remote = c;
      // An incoming connection tells us where the remote is.
      if (std::find(r.direct.begin(), r.direct.end(), c) == r.direct.end()) {
        if (r.direct.size() >= kMaxAddrsPerRemote) r.direct.erase(r.direct.begin());
        r.direct.push_back(c);
      }
    } else if (!r.direct.empty()) {
      paths->remote = r.direct.front();
    }
    r.conns.emplace(m.conn_id, paths);
    hold.unlock();
    mapped.endpoint_addrs.get_or_create(m.remote, [this](const EndpointId& k) { return !remotes.contains(k); });
    m.reply->send(PathsHandle(paths));
  }

  Task<void> run_actor() {
    // Cancelling the token closes the inbox; queued messages are dropped with their replies.
    auto ticket = actor_token.on_cancel([this] { inbox.close(); });
    if (ticket == 0) inbox.close();
    for (;;) {
      auto [ec, msg] = co_await inbox.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (actor_token.is_cancelled()) log::debug(kTarget, "tick: shutting down");
        else log::trace(kTarget, "tick: socket receiver closed");
        break;
      }
      if (auto* r = std::get_if<ResolveRemoteMsg>(&msg)) {
        log::trace(kTarget, "tick: msg", {{"msg", "ResolveRemote(..)"}});
        handle(*r);
      } else if (auto* a = std::get_if<AddConnectionMsg>(&msg)) {
        log::trace(kTarget, "tick: msg", {{"msg", "AddConnection(..)"}});
        handle(*a);
      }
    }
    actor_token.forget(ticket);
    // Nobody answers any more: resolve requests still waiting for a lookup are dropped.
    std::vector<std::shared_ptr<ReplySender<ResolveOutcome>>> waiting;
    {
      std::unique_lock hold(remotes_lock);
      for (auto& [key, r] : remotes) {
        for (auto& w : r.waiting) waiting.push_back(std::move(w));
        r.waiting.clear();
      }
    }
  }

  Task<void> send_now(std::shared_ptr<netmon::udp::UdpSocket> s, netmon::udp::Transmit t) { co_await s->send(t); }

  Task<void> send_later(std::shared_ptr<netmon::udp::UdpSocket> s, netmon::SocketAddr to, std::vector<std::uint8_t> d,
                        std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    netmon::udp::Transmit t{to, d, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
    co_await s->send(t);
  }

  // Each datagram of the transmit on its own, through the knobs.
  Task<void> send_with_knobs(std::shared_ptr<netmon::udp::UdpSocket> s, const netmon::udp::Transmit& t) {
    std::size_t seg = t.segment_size.value_or(t.contents.size());
    if (seg == 0) seg = t.contents.size();
    for (std::size_t off = 0; off < t.contents.size(); off += seg) {
      auto piece = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
      TestKnobs k;
      bool drop, hold_back;
      std::optional<std::vector<std::uint8_t>> release;
      std::optional<netmon::SocketAddr> release_to;
      {
        std::lock_guard hold(knobs_lock);
        k = knobs;
        std::uniform_real_distribution<double> u(0, 1);
        drop = u(random) < k.loss;
        hold_back = !drop && !held && u(random) < k.reorder;
        if (!drop && !hold_back && held) {
          release = std::move(held);
          release_to = held_to;
          held.reset();
        }
        if (hold_back) {
          held.emplace(piece.begin(), piece.end());
          held_to = t.destination;
        }
      }
      if (drop || hold_back) continue;
      std::vector<std::uint8_t> bytes(piece.begin(), piece.end());
      if (k.delay.count() > 0) {
        runtime->spawn(send_later(s, t.destination, std::move(bytes), k.delay), "delayed send");
        if (release) runtime->spawn(send_later(s, *release_to, std::move(*release), k.delay), "delayed send");
        continue;
      }
      netmon::udp::Transmit one{t.destination, bytes, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
      co_await s->send(one);
      if (release) {
        netmon::udp::Transmit late{*release_to, *release, std::nullopt, netmon::udp::Ecn::kNotEct, std::nullopt};
        co_await s->send(late);
      }
    }
  }

  Task<void> recv_loop(std::shared_ptr<netmon::udp::UdpSocket> udp, Receiver receiver) {
    constexpr std::size_t kGroups = 16;
    std::vector<std::vector<std::uint8_t>> storage(kGroups, std::vector<std::uint8_t>(65536));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<netmon::udp::RecvMeta> metas(kGroups);
    auto local = udp->local_addr();
    netmon::SocketAddr local_addr = local ? *local : netmon::SocketAddr{};
    for (;;) {
      auto n = co_await udp->recv(buffers, metas);
      if (!n) {
        if (closing.is_cancelled()) co_return;
        log::debug(kTarget, "recv error: " + n.error().message, {{"transport", local_addr.to_string()}});
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      for (std::size_t i = 0; i < *n; ++i) {
        auto& m = metas[i];
        std::size_t stride = m.stride == 0 ? m.len : m.stride;
        auto from = canonical(m.addr);
        for (std::size_t off = 0; off < m.len; off += stride) {
          std::size_t len = std::min(stride, m.len - off);
          receiver(local_addr, from, std::span<const std::uint8_t>(storage[i].data() + off, len), m.ecn);
        }
      }
      // A receive that finds data ready does not wait: let the connections read what this
      // batch queued before taking the next, so the kernel's buffer, not theirs, holds the rest.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;

Task<std::expected<std::shared_ptr<Socket>, EndpointBindError>> Socket::spawn(Options options) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(options.id, executor);
  impl->user_data = std::move(options.user_data);
  impl->max_remotes = options.max_remotes;
  std::size_t relays = 0;
  for (auto& t : options.transports) relays += std::holds_alternative<RelayMap>(t) ? 1 : 0;
  if (relays > 1) co_return std::unexpected(EndpointBindError(EndpointBindError::Kind::kInvalidTransportConfig));

  for (auto& t : options.transports) {
    auto* ip = std::get_if<IpConfig>(&t);
    if (!ip) continue;
    netmon::SocketAddr addr{ip->ip, ip->port, 0, ip->ip.is_v4() ? 0 : ip->scope_id};
    auto& slot = ip->ip.is_v4() ? impl->v4 : impl->v6;
    if (slot) continue;  // one socket per family in this form of the socket
    log::debug(kTarget, "binding", {{"addr", addr.to_string()}});
    auto bound = netmon::udp::UdpSocket::bind(executor, executor, addr);
    if (!bound) {
      if (!ip->is_required) {
        log::info(kTarget, "ignoring non required bind failure: " + bound.error().message);
        continue;
      }
      co_return std::unexpected(
          EndpointBindError(EndpointBindError::Kind::kSockets, cause(ExternalError("io::Error", bound.error().message))));
    }
    auto actual = (*bound)->local_addr();
    log::debug(kTarget, "successfully bound",
               {{"configured", addr.to_string()}, {"actual", actual ? actual->to_string() : std::string("?")}});
    slot = *bound;
  }
  impl->runtime = std::make_shared<Runtime>(options.id, executor);
  // The only wait of creation: the monitor reads the first interface state.
  auto monitor = co_await netmon::Monitor::create(executor, executor);
  if (!monitor) {
    co_return std::unexpected(EndpointBindError(EndpointBindError::Kind::kCreateNetmonMonitor,
                                                cause(ExternalError("netmon::Error", monitor.error().report()))));
  }
  impl->monitor.emplace(std::move(*monitor));
  auto socket = std::shared_ptr<Socket>(new Socket(std::move(impl)));
  Impl* m = socket->impl_.get();
  m->self = socket;
  Watchable<netmon::interfaces::State> state = m->monitor->watch();
  auto [first, seen] = state.get_with_epoch();
  m->update_direct_addrs(first);
  // Each task holds the socket, so the socket outlives them even when dropped first.
  m->runtime->spawn([](std::shared_ptr<Socket> keep) -> Task<void> { co_await keep->impl_->run_actor(); }(socket), "socket actor");
  m->runtime->spawn([](std::shared_ptr<Socket> keep, Watchable<netmon::interfaces::State> state,
                       std::uint64_t seen) -> Task<void> {
    co_await keep->impl_->watch_network(std::move(state), seen);
  }(socket, state, seen), "network watch");
  co_return socket;
}

void Socket::start_receiving(Receiver receiver) {
  for (auto& s : {impl_->v4, impl_->v6})
    if (s)
      impl_->runtime->spawn([](std::shared_ptr<Socket> keep, std::shared_ptr<netmon::udp::UdpSocket> s,
                               Receiver r) -> Task<void> { co_await keep->impl_->recv_loop(s, r); }(shared_from_this(), s,
                                                                                                     receiver),
                            "socket receive loop");
}

Task<void> Socket::send(netmon::udp::Transmit transmit) {
  Impl& m = *impl_;
  auto kind = MappedAddrKind::classify(transmit.destination);
  std::optional<netmon::SocketAddr> to;
  if (kind.kind == MappedAddrKind::Kind::kMixed) {
    EndpointIdMappedAddr mapped{transmit.destination.ip.bytes};
    if (auto id = m.mapped.endpoint_addrs.get_key(mapped)) to = m.direct_for(*id);
  } else if (kind.kind == MappedAddrKind::Kind::kIp) {
    to = canonical(transmit.destination);
  }
  if (!to) {
    log::trace(kTarget, "no valid transport available");
    co_return;
  }
  auto s = m.socket_for(*to);
  if (!s) {
    log::trace(kTarget, "no valid transport available");
    co_return;
  }
  transmit.destination = *to;
  transmit.source.reset();
  if (m.knobs_on.load(std::memory_order_relaxed)) {
    co_await m.send_with_knobs(s, transmit);
  } else {
    co_await s->send(transmit);
  }
}

std::size_t Socket::max_transmit_segments() const {
  std::size_t n = 64;
  for (auto& s : {impl_->v4, impl_->v6})
    if (s) n = std::min(n, s->max_transmit_segments());
  return std::max<std::size_t>(n, 1);
}

std::optional<netmon::SocketAddr> Socket::local_addr_for(const netmon::SocketAddr& destination) const {
  auto kind = MappedAddrKind::classify(destination);
  // A mapped destination travels on whichever family its direct path has; the QUIC side only
  // needs a stable local address, the IPv6 one when there is one.
  std::shared_ptr<netmon::udp::UdpSocket> s;
  if (kind.kind == MappedAddrKind::Kind::kIp) {
    s = impl_->socket_for(canonical(destination));
  } else {
    s = impl_->v6 ? impl_->v6 : impl_->v4;
  }
  if (!s) return std::nullopt;
  auto a = s->local_addr();
  if (!a) return std::nullopt;
  return *a;
}

std::vector<netmon::SocketAddr> Socket::local_addrs() const { return impl_->bound_addrs(); }

MappedAddrs& Socket::mapped_addrs() { return impl_->mapped; }
const std::shared_ptr<Runtime>& Socket::runtime() const { return impl_->runtime; }
AddressLookupServices& Socket::address_lookup() { return impl_->lookup; }
EndpointAddress Socket::addr() const { return impl_->addr.get(); }
AddrWatcher Socket::watch_addr() const { return AddrWatcher(impl_->addr, impl_->closing); }

std::optional<EndpointIdMappedAddr> Socket::endpoint_mapped_addr(const EndpointId& remote) {
  return impl_->mapped.endpoint_addrs.get_or_create(remote, [this](const EndpointId& k) { return impl_->may_evict(k); });
}

Task<ResolveOutcome> Socket::resolve_remote(EndpointAddress address) {
  auto shot = std::make_shared<OneShot<ResolveOutcome>>();
  {
    auto sender = std::make_shared<ReplySender<ResolveOutcome>>(shot);
    ActorMessage msg = ResolveRemoteMsg{std::move(address), sender};
    sender.reset();
    auto [ec] = co_await impl_->inbox.async_send(boost::system::error_code{}, std::move(msg),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ResolveDropped{};
  }
  auto got = co_await shot->receive();
  if (!got) co_return ResolveDropped{};
  co_return std::move(*got);
}

Task<std::optional<PathsHandle>> Socket::add_connection(EndpointId remote, netmon::SocketAddr quic_remote,
                                                        std::uint64_t conn_id) {
  using Reply = std::optional<PathsHandle>;
  auto shot = std::make_shared<OneShot<Reply>>();
  {
    auto sender = std::make_shared<ReplySender<Reply>>(shot);
    ActorMessage msg = AddConnectionMsg{remote, quic_remote, conn_id, sender};
    sender.reset();
    auto [ec] = co_await impl_->inbox.async_send(boost::system::error_code{}, std::move(msg),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
  auto got = co_await shot->receive();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

void Socket::connection_closed(const EndpointId& remote, std::uint64_t conn_id, const std::string& reason) {
  std::unique_lock hold(impl_->remotes_lock);
  auto it = impl_->remotes.find(remote);
  if (it == impl_->remotes.end()) return;
  auto c = it->second.conns.find(conn_id);
  if (c == it->second.conns.end()) return;
  c->second->closed = true;
  it->second.conns.erase(c);
  hold.unlock();
  log::debug(kEventTarget, "closed",
             {{"conn_id", std::to_string(conn_id)}, {"remote_id", remote.fmt_short()}, {"reason", reason}});
}

void Socket::set_test_knobs(TestKnobs knobs) {
  std::lock_guard hold(impl_->knobs_lock);
  impl_->knobs = knobs;
  impl_->knobs_on.store(knobs.loss > 0 || knobs.delay.count() > 0 || knobs.reorder > 0);
}

std::expected<void, std::string> Socket::rebind() {
  for (auto& s : {impl_->v4, impl_->v6})
    if (s)
      if (auto r = s->rebind(); !r) return std::unexpected(r.error().message);
  return {};
}

const CancelToken& Socket::closing_token() const { return impl_->closing; }
const CancelToken& Socket::shutdown_token() const { return impl_->shutdown; }
bool Socket::is_closed() const { return impl_->closed.load(); }
void Socket::set_closed() { impl_->closed.store(true); }

Task<void> Socket::release() {
  for (auto& s : {impl_->v4, impl_->v6})
    if (s) co_await s->close();
  impl_->monitor.reset();
}

}  // namespace yw::peer
