#include "peer/socket/remote_map.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "peer/runtime.hpp"

namespace yw::peer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kRemoteMapTarget = "yw_peer::socket::remote_map";
constexpr std::string_view kActorTarget = "yw_peer::socket::remote_map::remote_state";
constexpr std::string_view kSendTarget = "yw_peer::socket::transports";
constexpr std::string_view kRemoteEventTarget = "yw_peer::events::conn";
constexpr std::string_view kPathOpenTarget = "yw_peer::events::path::open";
constexpr std::string_view kPathSelectedTarget = "yw_peer::events::path::selected";
constexpr std::string_view kPathAbandonedTarget = "yw_peer::events::path::abandoned";
constexpr std::string_view kQntTarget = "yw_peer::events::qnt::init";
constexpr auto kSendTimeout = std::chrono::seconds(3);

// Probing. Each round pings every candidate in bursts (NATs need both sides to send at about
// the same time); rounds repeat, spaced out, while no direct path is open, and stop after a
// few until something new is learnt. Open paths are pinged every second and are lost after
// 3 s without an answer.
using namespace std::chrono_literals;
constexpr std::array<std::chrono::milliseconds, 4> kBursts{0ms, 100ms, 433ms, 1433ms};
constexpr auto kFirstRetry = std::chrono::seconds(5);
constexpr auto kLastRetry = std::chrono::seconds(60);
constexpr int kMaxRounds = 8;
constexpr auto kKeepalive = std::chrono::seconds(1);
constexpr auto kPathLost = std::chrono::seconds(3);
// A working direct path is left only for one that answered this often, this lately.
constexpr unsigned kProvenPongs = 3;
constexpr auto kProvenWithin = std::chrono::seconds(2);
constexpr std::size_t kRttSamples = 8;
constexpr std::size_t kMaxOutstanding = 128;
constexpr std::size_t kMaxProbeQueue = 64;
constexpr std::size_t kMaxProbeSends = 32;

class SteadyClock final : public ActorClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
  Task<void> sleep_until_or_taken_back(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Cut short whenever the deadline moves (the race in watch_deadline): no exception for it.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

bool is_own(const std::vector<netmon::SocketAddr>& own, const netmon::SocketAddr& a) {
  return std::find(own.begin(), own.end(), a) != own.end();
}

bool is_loopback(const netmon::IpAddr& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 127;
  static const std::array<std::uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kOne;
}

bool is_link_local(const netmon::IpAddr& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

bool is_unspecified(const netmon::IpAddr& ip) {
  auto n = ip.is_v4() ? 4 : 16;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + n, [](std::uint8_t b) { return b == 0; });
}

// An address worth telling a remote about, or taking from one: a loopback address names the
// sender's own host, a link-local one needs a scope the other side does not know.
bool is_candidate(const netmon::SocketAddr& a) {
  return a.port != 0 && !is_loopback(a.ip) && !is_link_local(a.ip) && !is_unspecified(a.ip);
}

bool is_direct(const transports::Addr& a) { return std::holds_alternative<transports::IpPath>(a); }
bool is_loopback_path(const transports::Addr& a) {
  auto* ip = std::get_if<transports::IpPath>(&a);
  return ip && is_loopback(ip->remote.ip);
}

std::string addrs_text(const std::vector<netmon::SocketAddr>& addrs) {
  std::string out = "{";
  for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? ", " : "") + addrs[i].to_string();
  return out + "}";
}
}  // namespace

std::shared_ptr<ActorClock> steady_actor_clock() { return std::make_shared<SteadyClock>(); }

Task<void> ActorClock::sleep_until_or_taken_back(TimePoint deadline) { co_await sleep_until(deadline); }

Task<void> ManualClock::sleep_until(TimePoint deadline) {
  for (;;) {
    auto [now, seen] = now_.get_with_epoch();
    if (now >= deadline) co_return;
    co_await changed(now_, seen);
  }
}

template <class T>
Task<std::optional<T>> Reply<T>::receive() const {
  for (;;) {
    std::uint64_t seen = state_->epoch.epoch();
    {
      std::lock_guard hold(state_->lock);
      if (state_->value) co_return std::move(*state_->value);
      if (state_->dropped) co_return std::nullopt;
    }
    co_await changed(state_->epoch, seen);
  }
}
template class Reply<ResolveOutcome>;
template class Reply<PathWatcher>;

std::string message_name(const RemoteStateMessage& m) {
  switch (m.index()) {
    case 0: return "SendDatagram(..)";
    case 1: return "AddConnection(..)";
    case 2: return "ResolveRemote(..)";
    case 3: return std::get<NetworkChangeMsg>(m).is_major ? "NetworkChange { is_major: true }" : "NetworkChange { is_major: false }";
    default: return "LookupDone(..)";
  }
}

// What the map and the send path share with one actor: its inbox and the closes it is told of.
struct RemoteMap::Core {
  explicit Core(EndpointId r) : remote(r) {}
  EndpointId remote;
  std::shared_ptr<RouteSlot> route;
  CancelToken cancel;
  std::mutex lock;
  std::deque<RemoteStateMessage> inbox;
  bool closed = false;
  std::vector<std::pair<std::uint64_t, std::string>> closed_conns;
  Watchable<std::uint64_t> wake{0};  // a message, a close or the cancel
  Watchable<std::uint64_t> room{0};  // a message was taken
  std::atomic<std::size_t> send_tasks{0};
  // Connections or resolve requests: an actor without them may give its place to another.
  std::atomic<bool> busy{false};
  // The loop's next deadline (idle or probing), watched by a task of its own so the loop's
  // wait needs no timer.
  Watchable<ActorClock::TimePoint> deadline{ActorClock::TimePoint::max()};
  std::atomic<bool> ended{false};
  struct ProbeIn {
    transports::Addr from;
    probe::Body body;
    ActorClock::TimePoint at;
  };
  std::deque<ProbeIn> probes;  // opened probes for the actor, bounded
  std::atomic<std::size_t> probe_sends{0};

  void bump() { wake.modify([](std::uint64_t& n) { ++n; }); }
  enum class Push { kOk, kFull, kClosed };
  Push push(RemoteStateMessage& m) {
    {
      std::lock_guard hold(lock);
      if (closed) return Push::kClosed;
      if (inbox.size() >= kInboxSize) return Push::kFull;
      inbox.push_back(std::move(m));
    }
    bump();
    return Push::kOk;
  }
  std::optional<RemoteStateMessage> pop() {
    std::optional<RemoteStateMessage> out;
    {
      std::lock_guard hold(lock);
      if (inbox.empty()) return std::nullopt;
      out = std::move(inbox.front());
      inbox.pop_front();
    }
    room.modify([](std::uint64_t& n) { ++n; });
    return out;
  }
  bool has_messages() {
    std::lock_guard hold(lock);
    return !inbox.empty();
  }
  bool push_probe(ProbeIn in) {
    {
      std::lock_guard hold(lock);
      if (closed || probes.size() >= kMaxProbeQueue) return false;
      probes.push_back(std::move(in));
    }
    bump();
    return true;
  }
  std::optional<ProbeIn> pop_probe() {
    std::lock_guard hold(lock);
    if (probes.empty()) return std::nullopt;
    auto out = std::move(probes.front());
    probes.pop_front();
    return out;
  }
  std::optional<std::pair<std::uint64_t, std::string>> pop_closed() {
    std::lock_guard hold(lock);
    if (closed_conns.empty()) return std::nullopt;
    auto out = std::move(closed_conns.front());
    closed_conns.erase(closed_conns.begin());
    return out;
  }
};

struct RemoteMap::Actor {
  using TimePoint = ActorClock::TimePoint;
  struct Conn {
    ConnectionHandle handle;
    PathData paths;
    std::optional<transports::Addr> shown;  // the path its watcher shows
    bool counted_direct = false;
  };
  // A path that answered a probe.
  struct Probed {
    transports::Addr addr;
    bool open = false;
    TimePoint last_pong{};
    std::optional<TimePoint> lost_at;
    unsigned pongs = 0;  // since it opened
    std::deque<std::chrono::nanoseconds> rtts;
    // The least of the latest samples: a loaded machine only ever adds to a round trip.
    std::optional<std::chrono::nanoseconds> rtt() const {
      if (rtts.empty()) return std::nullopt;
      return *std::min_element(rtts.begin(), rtts.end());
    }
  };
  struct Outstanding {
    probe::TxId tx;
    transports::Addr to;
    TimePoint sent;
    // When the ping was handed to its transport (0 until then): the pings of one round leave
    // one after another, and the wait behind the others is no part of a path's round trip.
    std::shared_ptr<std::atomic<TimePoint::rep>> handed;
  };
  // While the actor lives its remote's relay addresses, and the custom addresses it knows,
  // keep their mapped addresses: its connections and probes name them.
  Actor(std::shared_ptr<RemoteMap> m, std::shared_ptr<Core> c) : map(std::move(m)), core(std::move(c)), remote(core->remote) {
    config().mapped->users->hold_remote(remote);
  }
  ~Actor() {
    auto& users = *config().mapped->users;
    for (auto& a : held_custom) users.release_custom(a);
    users.release_remote(remote);
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  std::shared_ptr<RemoteMap> map;
  std::shared_ptr<Core> core;
  EndpointId remote;
  std::map<std::uint64_t, Conn> conns;
  std::vector<transports::Addr> known;
  std::optional<transports::Addr> selected;
  std::vector<std::shared_ptr<ReplySender<ResolveOutcome>>> waiting;
  bool lookup_running = false;
  bool warned_no_paths = false;
  bool dialled = false;  // asked for this remote's addresses: we dial it, not only it us

  // Probing.
  std::vector<Probed> probed;
  std::deque<Outstanding> outstanding;
  probe::ReplayWindow replay;
  std::optional<TimePoint> round_start;
  std::size_t burst = 0;
  std::optional<TimePoint> next_round;
  int rounds_without_direct = 0;
  std::optional<TimePoint> next_keepalive;
  std::vector<netmon::SocketAddr> told;  // our candidates as the last round carried them
  std::set<CustomAddr> held_custom;      // the custom addresses of `known`, held in the table

  void hold_known_custom() {
    if (held_custom.empty() && std::none_of(known.begin(), known.end(), [](const transports::Addr& a) {
          return std::holds_alternative<transports::CustomPath>(a);
        }))
      return;
    std::set<CustomAddr> now;
    for (auto& a : known)
      if (auto* c = std::get_if<transports::CustomPath>(&a)) now.insert(c->remote);
    auto& users = *config().mapped->users;
    for (auto& a : now)
      if (!held_custom.contains(a)) users.hold_custom(a);
    for (auto& a : held_custom)
      if (!now.contains(a)) users.release_custom(a);
    held_custom = std::move(now);
  }

  const RemoteMapConfig& config() const { return map->config_; }
  TimePoint now() const { return config().clock->now(); }

  Task<void> run(std::vector<RemoteStateMessage> initial) {
    log::trace(kActorTarget, "actor started", {{"remote", remote.fmt_short()}});
    for (auto& m : initial) handle(m);
    auto ticket = core->cancel.on_cancel([c = core] { c->bump(); });
    auto clock = config().clock;
    auto idle_deadline = clock->now() + kIdleTimeout;
    config().runtime->spawn(watch_deadline(core, clock), "RemoteStateActor timer");
    for (;;) {
      hold_known_custom();
      std::uint64_t seen = core->wake.epoch();
      core->busy.store(!conns.empty() || !waiting.empty() || lookup_running);
      if (!conns.empty() || core->has_messages() || !waiting.empty()) idle_deadline = clock->now() + kIdleTimeout;
      if (core->cancel.is_cancelled()) {
        log::trace(kActorTarget, "actor cancelled", {{"remote", remote.fmt_short()}});
        break;
      }
      if (auto m = core->pop()) {
        handle(*m);
        core->busy.store(!conns.empty() || !waiting.empty() || lookup_running);
        // Others on this thread go first: a burst of requests does not hold it.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      if (auto c = core->pop_closed()) {
        handle_connection_closed(c->first, c->second);
        continue;
      }
      if (auto p = core->pop_probe()) {
        handle_probe(std::move(*p));
        continue;
      }
      auto at = clock->now();
      if (at >= idle_deadline) {
        if (conns.empty() && !core->has_messages() && waiting.empty()) {
          log::trace(kActorTarget, "idle timeout expired and still idle: terminate actor", {{"remote", remote.fmt_short()}});
          break;
        }
        idle_deadline = at + kIdleTimeout;
        continue;
      }
      if (auto due = next_probe_time(); due && at >= *due) {
        on_probe_timer(at);
        continue;
      }
      auto next = idle_deadline;
      if (auto due = next_probe_time()) next = std::min(next, *due);
      core->deadline.set(next);
      co_await changed(core->wake, seen);
    }
    core->ended.store(true);
    core->deadline.set(TimePoint::min());
    core->bump();
    core->cancel.forget(ticket);
    log::trace(kActorTarget, "actor terminating", {{"remote", remote.fmt_short()}});
    conns.clear();
  }

  // Wakes the loop once its deadline has passed; ends with the actor.
  static Task<void> watch_deadline(std::shared_ptr<Core> core, std::shared_ptr<ActorClock> clock) {
    while (!core->ended.load()) {
      auto [deadline, seen] = core->deadline.get_with_epoch();
      if (clock->now() >= deadline) {
        core->bump();
        if (core->ended.load()) break;
        // Until the loop has looked and set its next deadline (or ended).
        co_await changed(core->deadline, seen);
        continue;
      }
      co_await (clock->sleep_until_or_taken_back(deadline) || changed(core->deadline, seen));
    }
  }

  void handle(RemoteStateMessage& m) {
    config().metrics->actor_tick_msg.inc();
    if (auto* s = std::get_if<SendDatagramMsg>(&m)) return send_datagram(std::move(*s));
    if (auto* a = std::get_if<AddConnectionMsg>(&m)) return add_connection(*a);
    if (auto* r = std::get_if<ResolveRemoteMsg>(&m)) return resolve_remote(*r);
    if (auto* n = std::get_if<NetworkChangeMsg>(&m)) {
      log::trace(kActorTarget, "network change", {{"remote", remote.fmt_short()}, {"is_major", n->is_major ? "true" : "false"}});
      // Our candidates may have changed: a major change probes afresh, a minor one checks
      // the open paths at once.
      if (n->is_major) {
        rounds_without_direct = 0;
        start_round(now(), "network change");
      } else if (probing()) {
        next_keepalive = now();
      }
      return;
    }
    if (auto* l = std::get_if<LookupDoneMsg>(&m)) {
      lookup_running = false;
      add_addrs(l->addrs);
      select_path();
      answer_waiting(std::move(l->error));
    }
  }

  bool is_kept(const transports::Addr& a) const {
    if (!is_direct(a)) return true;
    if (selected && *selected == a) return true;
    auto* p = find_probed(a);
    return p && p->open;
  }

  // Returns how many addresses were new.
  std::size_t add_addrs(const std::vector<transports::Addr>& addrs) {
    std::size_t added = 0;
    for (auto a : addrs) {
      if (auto* ip = std::get_if<transports::IpPath>(&a)) {
        ip->remote = canonical_addr(ip->remote);
        ip->local.reset();
      }
      if (std::find(known.begin(), known.end(), a) != known.end()) continue;
      // Bounded: what a remote or a lookup names cannot grow the list without limit. The
      // oldest goes, but not a relay, the selected path or an open one while another can.
      if (known.size() >= kMaxAddrsPerRemote) {
        auto victim = std::find_if(known.begin(), known.end(), [&](const transports::Addr& k) { return !is_kept(k); });
        known.erase(victim == known.end() ? known.begin() : victim);
      }
      known.push_back(std::move(a));
      warned_no_paths = false;
      ++added;
    }
    return added;
  }

  bool reachable(const transports::Addr& a) const {
    auto& t = *config().transports;
    if (auto* ip = std::get_if<transports::IpPath>(&a)) return ip->remote.ip.is_v4() ? !t.v4().empty() : !t.v6().empty();
    return std::any_of(t.others().begin(), t.others().end(),
                       [](const auto& o) { return o->kind() == transports::Transport::Kind::kRelay; });
  }

  std::optional<transports::Addr> transport_addr_of(const netmon::SocketAddr& from) const {
    auto kind = MappedAddrKind::classify(from);
    if (kind.kind == MappedAddrKind::Kind::kIp) return transports::IpPath{canonical_addr(from), std::nullopt};
    if (kind.kind == MappedAddrKind::Kind::kRelay)
      if (auto key = config().mapped->relay_addrs.get_key(RelayMappedAddr{from.ip.bytes}))
        return transports::RelayPath{key->url, key->endpoint_id};
    return std::nullopt;
  }

  // The path a client connection's packets last came in on, as the send path names it.
  std::optional<transports::Addr> answered_on() const {
    for (auto& [id, c] : conns) {
      if (c.handle.is_server || !c.handle.last_source) continue;
      auto from = c.handle.last_source();
      if (!from) continue;
      if (auto a = transport_addr_of(*from)) return a;
    }
    return std::nullopt;
  }

  // A client connection's path is where its handshake was answered from.
  void select_answered() {
    auto next = answered_on();
    if (!next || !reachable(*next) || next == selected) return;
    add_addrs({*next});
    set_selected(std::move(next));
  }

  // Where a datagram goes while no path is selected: the newest known addresses, not our own.
  std::vector<transports::Addr> fan_out() const {
    std::vector<transports::Addr> to;
    auto own = config().direct_addrs.get();
    for (auto it = known.rbegin(); it != known.rend() && to.size() < kMaxFanout; ++it) {
      if (auto* ip = std::get_if<transports::IpPath>(&*it); ip && is_own(own, ip->remote)) {
        log::trace(kActorTarget, "not sending datagram to our own address", {{"sockaddr", ip->remote.to_string()}});
        continue;
      }
      if (reachable(*it)) to.push_back(*it);
    }
    return to;
  }

  // One path per remote, and only once a connection runs: nothing has proved an address
  // before, so an address that never answered cannot hold a later dial. Until then the send
  // path goes to the newest known addresses. With a connection, the first path is where its
  // handshake went; probes move it from there.
  void select_path() {
    if (conns.empty()) {
      auto to = fan_out();
      core->route->candidates.store(to.empty() ? nullptr : std::make_shared<const std::vector<transports::Addr>>(std::move(to)));
      return;
    }
    if (!selected || std::find(known.begin(), known.end(), *selected) == known.end()) {
      std::optional<transports::Addr> next;
      for (auto& a : known)
        if (is_direct(a) && reachable(a)) {
          next = a;
          break;
        }
      if (!next)
        for (auto& a : known)
          if (!is_direct(a) && reachable(a)) {
            next = a;
            break;
          }
      if (next) set_selected(std::move(next));
    }
    reselect(now());
  }

  void show(Conn& c, const transports::Addr& path) {
    if (c.shown == path) return;
    if (c.shown) c.paths.remove_path(0);
    c.paths.insert_path(PathInfo{0, path, c.handle.stats});
    c.paths.set_selected(path);
    c.shown = path;
  }

  void set_selected(std::optional<transports::Addr> next) {
    selected = std::move(next);
    core->route->selected.store(selected ? std::make_shared<const transports::Addr>(*selected) : nullptr);
    if (!selected) return;
    for (auto& [id, c] : conns) {
      if (c.handle.is_server) continue;
      show(c, *selected);
      if (is_direct(*selected) && !c.counted_direct) {
        c.counted_direct = true;
        config().metrics->num_conns_direct.inc();
      }
    }
  }

  // A server's watcher follows the source its client's packets come from.
  void follow_clients() {
    for (auto& [id, c] : conns) {
      if (!c.handle.is_server || !c.handle.remote_now) continue;
      if (auto where = transport_addr_of(c.handle.remote_now())) show(c, *where);
    }
  }

  // --- probing ---

  bool probing() const { return config().sealer && !conns.empty(); }
  bool has_client() const {
    return std::any_of(conns.begin(), conns.end(), [](const auto& c) { return !c.second.handle.is_server; });
  }

  Probed* find_probed(const transports::Addr& a) {
    for (auto& p : probed)
      if (p.addr == a) return &p;
    return nullptr;
  }
  const Probed* find_probed(const transports::Addr& a) const { return const_cast<Actor*>(this)->find_probed(a); }
  bool has_open_direct() const {
    return std::any_of(probed.begin(), probed.end(), [](const Probed& p) { return p.open && is_direct(p.addr); });
  }

  // Our direct addresses as a remote may use them: the first 8 that are candidates.
  std::vector<netmon::SocketAddr> own_candidates() const {
    std::vector<netmon::SocketAddr> out;
    for (auto& a : config().direct_addrs.get()) {
      auto c = canonical_addr(a);
      if (is_candidate(c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
      if (out.size() == probe::kMaxCandidates) break;
    }
    return out;
  }

  // Where pings go: every known address we can send to, not our own.
  std::vector<transports::Addr> ping_targets() const {
    std::vector<transports::Addr> to;
    auto own = config().direct_addrs.get();
    for (auto& a : known) {
      if (auto* ip = std::get_if<transports::IpPath>(&a); ip && is_own(own, ip->remote)) continue;
      if (reachable(a)) to.push_back(a);
    }
    return to;
  }

  std::optional<TimePoint> next_probe_time() const {
    if (!probing()) return std::nullopt;
    std::optional<TimePoint> next = next_keepalive;
    auto earlier = [&](TimePoint t) { next = next ? std::min(*next, t) : t; };
    if (round_start) earlier(*round_start + kBursts[burst]);
    if (next_round) earlier(*next_round);
    return next;
  }

  void on_probe_timer(TimePoint at) {
    if (round_start && at >= *round_start + kBursts[burst]) run_burst(at);
    if (next_round && at >= *next_round) {
      next_round.reset();
      if (!has_open_direct()) start_round(at, "retry");
    }
    if (next_keepalive && at >= *next_keepalive) {
      next_keepalive = at + kKeepalive;
      keepalive(at);
    }
  }

  // `proven`: a direct path the first burst leaves out (a handshake has just taken it).
  void start_round(TimePoint at, std::string_view why, const std::optional<transports::Addr>& proven = std::nullopt) {
    if (!probing()) return;
    if (!next_keepalive) next_keepalive = at + kKeepalive;
    if (round_start) return;  // the running round's next bursts take what is new
    if (rounds_without_direct >= kMaxRounds) {
      log::trace(kActorTarget, "not holepunching: rounds exhausted until something new is learnt", {{"remote", remote.fmt_short()}});
      return;
    }
    round_start = at;
    burst = 0;
    next_round.reset();
    told = own_candidates();
    config().metrics->holepunch_attempts.inc();
    if (log::enabled(log::Level::kDebug, kQntTarget)) {
      std::vector<netmon::SocketAddr> theirs;
      for (auto& a : ping_targets())
        if (auto* ip = std::get_if<transports::IpPath>(&a)) theirs.push_back(ip->remote);
      log::debug(kQntTarget, "init",
                 {{"remote", remote.fmt_short()}, {"reason", std::string(why)}, {"local_candidates", addrs_text(told)},
                  {"remote_candidates", addrs_text(theirs)}});
    }
    run_burst(at, proven);
  }

  void run_burst(TimePoint at, const std::optional<transports::Addr>& skip = std::nullopt) {
    for (auto& a : ping_targets())
      if (!skip || !(*skip == a)) send_ping(a, at);
    if (++burst < kBursts.size()) return;
    round_start.reset();
    burst = 0;
    if (has_open_direct()) {
      rounds_without_direct = 0;
      return;
    }
    ++rounds_without_direct;
    if (rounds_without_direct >= kMaxRounds) return;
    auto wait = kFirstRetry * (1 << std::min(rounds_without_direct - 1, 4));
    next_round = at + std::min<std::chrono::steady_clock::duration>(wait, kLastRetry);
  }

  void keepalive(TimePoint at) {
    follow_clients();
    bool lost_selected = false;
    for (auto& p : probed) {
      if (!p.open || at - p.last_pong < kPathLost) continue;
      p.open = false;
      p.lost_at = at;
      log::debug(kPathAbandonedTarget, "abandoned",
                 {{"remote", remote.fmt_short()}, {"network_path", transports::to_string(p.addr)}, {"reason", "no answer for 3 s"}});
      if (is_direct(p.addr)) config().metrics->transport_ip_paths_removed.inc();
      else config().metrics->transport_relay_paths_removed.inc();
      if (selected && *selected == p.addr) lost_selected = true;
    }
    if (lost_selected) reselect(at);
    // Open paths and the selected one stay measured (and their NAT mappings warm), a path
    // lost in the last minute is asked again (it may have been cut for a while); the relays
    // carry our candidates to the remote.
    for (auto& a : ping_targets()) {
      auto* p = find_probed(a);
      bool lately = p && (p->open || (p->lost_at && at - *p->lost_at < kLastRetry));
      if (lately || !is_direct(a) || (selected && *selected == a)) send_ping(a, at);
    }
    if (!round_start && own_candidates() != told) {
      rounds_without_direct = 0;
      start_round(at, "local addrs updated");
    } else if (!round_start && !next_round && !has_open_direct() && rounds_without_direct < kMaxRounds) {
      start_round(at, "no direct path");
    }
  }

  void send_ping(const transports::Addr& to, TimePoint at) {
    probe::Body body;
    body.kind = probe::Kind::kPing;
    body.tx = probe::random_tx();
    if (auto* p = find_probed(to); p && p->rtt())
      body.rtt_us = static_cast<std::uint32_t>(std::min<std::int64_t>(p->rtt()->count() / 1000, UINT32_MAX));
    body.candidates = own_candidates();
    auto handed = std::make_shared<std::atomic<TimePoint::rep>>(0);
    outstanding.push_back(Outstanding{body.tx, to, at, handed});
    if (outstanding.size() > kMaxOutstanding) outstanding.pop_front();
    send_probe(to, body, std::move(handed));
  }

  void send_probe(const transports::Addr& to, const probe::Body& body, std::shared_ptr<std::atomic<TimePoint::rep>> handed = nullptr) {
    auto packet = config().sealer->seal(remote, body);
    if (!packet) return;
    if (core->probe_sends.load() >= kMaxProbeSends) {
      log::debug(kActorTarget, "dropping probe: send limit reached");
      return;
    }
    core->probe_sends.fetch_add(1);
    auto task = [](std::shared_ptr<transports::Transports> t, std::shared_ptr<Core> core, transports::Addr to,
                   std::vector<std::uint8_t> packet, std::shared_ptr<ActorClock> clock,
                   std::shared_ptr<std::atomic<TimePoint::rep>> handed) -> Task<void> {
      struct Release {
        Core* c;
        ~Release() { c->probe_sends.fetch_sub(1); }
      } release{core.get()};
      transports::Transmit transmit{packet, netmon::udp::Ecn::kNotEct, std::nullopt};
      if (handed) handed->store(clock->now().time_since_epoch().count(), std::memory_order_release);
      auto r = co_await t->send(to, transmit);
      if (r == transports::SendResult::kFailed) log::trace(kActorTarget, "probe send failed", {{"target", transports::to_string(to)}});
    }(config().transports, core, to, std::move(*packet), config().clock, std::move(handed));
    if (!config().runtime->spawn(std::move(task), "probe send")) core->probe_sends.fetch_sub(1);
  }

  // Addresses a remote named, and the source its ping came from (a NAT's mapping towards us).
  std::size_t learn(const std::vector<netmon::SocketAddr>& candidates, const transports::Addr& from) {
    auto own = config().direct_addrs.get();
    std::vector<transports::Addr> add;
    for (auto& a : candidates) {
      auto c = canonical_addr(a);
      if (!is_candidate(c) || is_own(own, c)) continue;
      add.emplace_back(transports::IpPath{c, std::nullopt});
    }
    if (auto* ip = std::get_if<transports::IpPath>(&from)) add.emplace_back(transports::IpPath{canonical_addr(ip->remote), std::nullopt});
    else add.push_back(from);
    std::vector<transports::Addr> usable;
    for (auto& a : add)
      if (reachable(a)) usable.push_back(std::move(a));
    return add_addrs(usable);
  }

  void handle_probe(Core::ProbeIn in) {
    follow_clients();
    if (in.body.kind == probe::Kind::kPing) {
      if (!replay.accept(in.body.tx)) {
        log::debug(kActorTarget, "dropped a replayed probe", {{"remote", remote.fmt_short()}, {"from", transports::to_string(in.from)}});
        return;
      }
      std::size_t added = learn(in.body.candidates, in.from);
      probe::Body pong;
      pong.kind = probe::Kind::kPong;
      pong.tx = in.body.tx;
      if (auto* ip = std::get_if<transports::IpPath>(&in.from)) pong.seen_from = ip->remote;
      pong.candidates = own_candidates();
      // Answered where it came from: behind a NAT that maps per destination, that is the
      // only address that reaches the sender.
      send_probe(in.from, pong);
      // A ping that came in directly means the remote's NAT is open towards us now: our own
      // ping that way gets through at once, not at the next burst.
      if (auto* p = find_probed(in.from); probing() && is_direct(in.from) && !(p && p->open)) send_ping(in.from, in.at);
      if (added > 0) {
        rounds_without_direct = 0;
        start_round(in.at, "remote addrs updated");
      } else if (!has_open_direct() && !next_round) {
        start_round(in.at, "remote is probing");
      }
      return;
    }
    auto it = std::find_if(outstanding.begin(), outstanding.end(), [&](const Outstanding& o) { return o.tx == in.body.tx; });
    // A pong counts once, for the ping it names, from the path that ping went to.
    if (it == outstanding.end() || !(it->to == in.from)) {
      log::debug(kActorTarget, "dropped an unsolicited pong", {{"remote", remote.fmt_short()}, {"from", transports::to_string(in.from)}});
      return;
    }
    auto handed = it->handed ? it->handed->load(std::memory_order_acquire) : 0;
    auto sent = handed != 0 ? TimePoint(TimePoint::duration(handed)) : it->sent;
    auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(in.at - sent, TimePoint::duration::zero()));
    outstanding.erase(it);
    learn(in.body.candidates, in.from);
    auto* p = find_probed(in.from);
    if (!p) {
      probed.emplace_back();
      probed.back().addr = in.from;
      p = &probed.back();
    }
    p->rtts.push_back(rtt);
    if (p->rtts.size() > kRttSamples) p->rtts.pop_front();
    p->last_pong = in.at;
    if (!p->open) {
      // The selected path answers again after a loss (a relay back after an outage): the
      // connections on it send at once instead of waiting out QUIC's retransmission back-off.
      if (p->rtts.size() > 1 && selected && *selected == p->addr) restart_client_paths("path answers again");
      p->open = true;
      p->pongs = 0;
      log::debug(kPathOpenTarget, "open",
                 {{"remote", remote.fmt_short()}, {"network_path", transports::to_string(p->addr)},
                  {"rtt", std::to_string(rtt.count()) + "ns"}});
      if (is_direct(p->addr)) {
        config().metrics->paths_direct.inc();
        config().metrics->transport_ip_paths_added.inc();
      } else {
        config().metrics->paths_relay.inc();
        config().metrics->transport_relay_paths_added.inc();
      }
    }
    ++p->pongs;
    reselect(in.at);
  }

  bool proven(const transports::Addr& a, TimePoint at) const {
    auto* p = find_probed(a);
    return p && p->open && p->pongs >= kProvenPongs && at - p->last_pong <= kProvenWithin;
  }

  std::optional<std::chrono::nanoseconds> quic_rtt() const {
    for (auto& [id, c] : conns)
      if (!c.handle.is_server && c.handle.stats)
        if (auto s = c.handle.stats(); s && s->rtt.count() > 0) return s->rtt;
    return std::nullopt;
  }

  // The probes' verdict for client connections (a server follows its client).
  void reselect(TimePoint at) {
    if (!probing() || !has_client()) return;
    std::vector<PathCandidate> candidates;
    for (auto& p : probed)
      if (p.open) candidates.push_back({p.addr, p.rtt()});
    if (selected) {
      auto* p = find_probed(*selected);
      // The handshake's path keeps its place by QUIC's measure until probes measure it; a
      // path that stopped answering has none.
      if (!p) candidates.push_back({*selected, quic_rtt()});
    }
    // A relay stays the fallback even while its probes go unanswered.
    for (auto& a : known) {
      auto* p = find_probed(a);
      if (!is_direct(a) && reachable(a) && !(p && p->open) && !(selected && *selected == a && !p))
        candidates.push_back({a, std::chrono::seconds(1)});
    }
    std::shared_ptr<const PathSelector> selector = config().selector;
    if (!selector) selector = BiasedRttPathSelector::with_defaults();
    auto next = selector->select(candidates, selected);
    if (!next || next == selected) return;
    bool current_works = selected && (!find_probed(*selected) || find_probed(*selected)->open);
    if (current_works && is_direct(*selected) && is_direct(*next)) {
      // Loopback does not get better and does not go away.
      if (is_loopback_path(*selected)) return;
      if (!proven(*next, at)) return;
    }
    auto prev = selected;
    set_selected(*next);
    log::debug(kPathSelectedTarget, "selected",
               {{"remote", remote.fmt_short()}, {"network_path", transports::to_string(*next)},
                {"prev_network_path", prev ? transports::to_string(*prev) : std::string("None")}});
    if (!prev) return;
    restart_client_paths("path switched");
  }

  void restart_client_paths(const char* why) {
    for (auto& [id, c] : conns)
      if (!c.handle.is_server && c.handle.restart_path && !c.handle.restart_path())
        log::debug(kActorTarget, "QUIC path not restarted", {{"conn_id", std::to_string(id)}, {"why", why}});
  }

  void resolve_remote(ResolveRemoteMsg& m) {
    dialled = true;
    add_addrs(m.addrs);
    select_path();
    if (!known.empty()) {
      m.reply->send(std::monostate{});
      return;
    }
    waiting.push_back(std::move(m.reply));
    if (selected || lookup_running) return;
    // Without address-lookup services a remote with no known address has no answer to wait for.
    if (config().lookup.size() == 0) {
      log::debug(kRemoteMapTarget, "Address Lookup not configured");
      answer_waiting(AddressLookupError::no_service_configured());
      return;
    }
    lookup_running = true;
    if (!config().runtime->spawn(run_lookup(map, remote), "address lookup")) {
      lookup_running = false;
      waiting.clear();  // dropped: the socket is going
    }
  }

  // The registry's answer for `remote`: the first item with a usable address, else the error.
  static Task<void> run_lookup(std::shared_ptr<RemoteMap> map, EndpointId remote) {
    auto stream = map->config_.lookup.resolve(remote);
    LookupDoneMsg done;
    bool finished = false;
    while (auto element = co_await stream.next()) {
      if (auto* item = std::get_if<Item>(&*element)) {
        if (item->endpoint_info.endpoint_id != remote) {
          log::debug(kRemoteMapTarget, "Address Lookup emitted item for wrong remote endpoint");
          continue;
        }
        for (auto& a : item->endpoint_info.data.addrs)
          if (auto* ip = std::get_if<netmon::SocketAddr>(&a)) done.addrs.emplace_back(transports::IpPath{*ip, std::nullopt});
        if (!done.addrs.empty()) {
          finished = true;
          break;
        }
      } else if (auto* error = std::get_if<AddressLookupError>(&*element)) {
        if (error->kind() == AddressLookupError::Kind::kNoServiceConfigured) {
          log::debug(kRemoteMapTarget, "Address Lookup not configured");
        } else {
          log::debug(kRemoteMapTarget, "Address Lookup failed: " + error->to_string());
        }
        done.error = std::move(*error);
        finished = true;
        break;
      }
    }
    if (!finished) done.error = AddressLookupError::no_results({});
    RemoteStateMessage msg = std::move(done);
    co_await map->send_to_actor(remote, std::move(msg));
  }

  void answer_waiting(std::optional<AddressLookupError> error) {
    if (waiting.empty()) return;
    ResolveOutcome outcome = std::monostate{};
    if (known.empty()) outcome = error ? std::move(*error) : AddressLookupError::no_results({});
    auto replies = std::move(waiting);
    waiting.clear();
    for (auto& r : replies) r->send(outcome);
  }

  void add_connection(AddConnectionMsg& m) {
    config().metrics->num_conns_opened.inc();
    auto [data, watcher] = PathData::create();
    std::uint64_t id = m.conn.id;
    conns.erase(id);
    std::optional<transports::Addr> where;
    // A server meets its client at the client's real address (a relay's, when it came that way).
    if (m.conn.is_server) where = transport_addr_of(m.conn.quic_remote);
    if (m.conn.is_server && !dialled) forget_ended_paths(where);
    if (where) add_addrs({*where});
    std::weak_ptr<Core> weak = core;
    m.conn.on_closed([weak, id](const std::string& reason) {
      auto c = weak.lock();
      if (!c) return;
      {
        std::lock_guard hold(c->lock);
        c->closed_conns.emplace_back(id, reason);
      }
      c->bump();
    });
    auto& conn = conns.emplace(id, Conn{std::move(m.conn), std::move(data), std::nullopt, false}).first->second;
    if (where) {
      show(conn, *where);
      if (is_direct(*where)) {
        conn.counted_direct = true;
        config().metrics->num_conns_direct.inc();
      }
    }
    select_answered();
    select_path();
    if (selected && !conn.handle.is_server) show(conn, *selected);
    // The handshake's caller waits for the watcher; sealing and sending the first pings need
    // not hold it up.
    m.reply->send(std::move(watcher));
    // Both sides probe as soon as they have a connection: NATs need pings from both. The
    // direct path the handshake just took has proved itself both ways (and opened any NAT on
    // it): the round's first burst leaves it to the next one.
    if (!conn.handle.is_server && conn.handle.last_source)
      if (auto from = conn.handle.last_source()) where = transport_addr_of(*from);
    start_round(now(), "new connection", where && is_direct(*where) ? where : std::nullopt);
  }

  // A remote that only ever dials us brings its addresses with each connection: the direct
  // ones of connections that have ended (a phone's earlier sockets, the mappings its NAT gave
  // them) answer no more, and every new connection's probe round would ping them all.
  void forget_ended_paths(const std::optional<transports::Addr>& arriving) {
    auto in_use = [&](const transports::Addr& a) {
      if (!is_direct(a) || (arriving && *arriving == a)) return true;
      if (auto* p = find_probed(a); p && p->open) return true;
      return std::any_of(conns.begin(), conns.end(), [&](const auto& c) { return c.second.shown == a; });
    };
    std::erase_if(known, [&](const transports::Addr& a) { return !in_use(a); });
    std::erase_if(probed, [&](const Probed& p) { return !in_use(p.addr); });
    if (selected && !in_use(*selected)) set_selected(std::nullopt);
  }

  void handle_connection_closed(std::uint64_t id, const std::string& reason) {
    log::debug(kRemoteEventTarget, "closed", {{"conn_id", std::to_string(id)}, {"remote_id", remote.fmt_short()}, {"reason", reason}});
    auto it = conns.find(id);
    if (it != conns.end()) {
      config().metrics->num_conns_closed.inc();
      // One path per connection: its statistics as far as the connection still has them.
      std::optional<PathStats> last = it->second.handle.stats ? it->second.handle.stats() : std::nullopt;
      it->second.paths.connection_closed({{0, last.value_or(PathStats{})}});
      conns.erase(it);
    }
    if (conns.empty() && selected) {
      log::trace(kActorTarget, "last connection closed - clearing selected_path", {{"remote", remote.fmt_short()}});
      set_selected(std::nullopt);
    }
    if (conns.empty()) {
      // The next connection proves its paths afresh.
      probed.clear();
      outstanding.clear();
      round_start.reset();
      next_round.reset();
      next_keepalive.reset();
      rounds_without_direct = 0;
      select_path();
    }
  }

  void send_datagram(SendDatagramMsg m) {
    std::vector<transports::Addr> to;
    if (selected) {
      log::trace(kActorTarget, "sending datagram to selected path", {{"addr", transports::to_string(*selected)}});
      to.push_back(*selected);
    } else {
      if (known.empty()) {
        // Once until an address becomes known, not once per datagram.
        if (!warned_no_paths) log::warn(kActorTarget, "Cannot send datagrams: No paths to remote endpoint known");
        warned_no_paths = true;
      }
      to = fan_out();
    }
    if (to.empty()) return;
    if (core->send_tasks.load() >= kMaxSendTasks) {
      log::debug(kActorTarget, "dropping datagram: send task limit reached");
      return;
    }
    core->send_tasks.fetch_add(1);
    if (!config().runtime->spawn(send_task(config().transports, core, std::move(to), std::move(m)), "datagram send"))
      core->send_tasks.fetch_sub(1);
  }

  static Task<void> send_one(std::shared_ptr<transports::Transports> t, transports::Addr to, const SendDatagramMsg& m) {
    transports::Transmit transmit{m.contents, m.ecn, m.segment_size};
    netmon::IoError cause;
    auto r = co_await t->send(to, transmit, &cause);
    if (r == transports::SendResult::kFailed)
      log::debug(kActorTarget, "failed to send datagram: failed to send datagram to " + transports::to_string(to) + ": " + cause.message,
                 {{"target", transports::to_string(to)}});
  }

  static Task<void> send_all(std::shared_ptr<transports::Transports> t, std::vector<transports::Addr> to,
                             SendDatagramMsg m) {
    for (auto& a : to) co_await send_one(t, a, m);
  }

  static Task<void> send_task(std::shared_ptr<transports::Transports> t, std::shared_ptr<Core> core,
                              std::vector<transports::Addr> to, SendDatagramMsg m) {
    struct Release {
      Core* c;
      ~Release() { c->send_tasks.fetch_sub(1); }
    } release{core.get()};
    asio::steady_timer timer(co_await asio::this_coro::executor, kSendTimeout);
    auto sends = send_all(std::move(t), std::move(to), std::move(m));
    auto outcome = co_await (std::move(sends) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) log::debug(kActorTarget, "Datagram send timed out");
  }
};

std::shared_ptr<RemoteMap> RemoteMap::create(RemoteMapConfig config) {
  if (!config.clock) config.clock = steady_actor_clock();
  return std::shared_ptr<RemoteMap>(new RemoteMap(std::move(config)));
}

RemoteMap::~RemoteMap() = default;

std::shared_ptr<RemoteMap::Core> RemoteMap::start_actor(const EndpointId& remote, std::vector<RemoteStateMessage> initial) {
  if (shut_down_) return nullptr;
  auto mapped = config_.mapped->endpoint_addrs.get_or_create(remote, [this](const EndpointId& k) { return !actors_.contains(k); });
  if (!mapped) return nullptr;
  auto core = std::make_shared<Core>(remote);
  auto& slot = routes_[*mapped];
  if (!slot) slot = std::make_shared<RouteSlot>();
  core->route = slot;
  core->cancel = config_.shutdown.child();
  auto actor = std::make_shared<Actor>(shared_from_this(), core);
  auto task = [](std::shared_ptr<Actor> a, std::vector<RemoteStateMessage> initial) -> Task<void> {
    try {
      co_await a->run(std::move(initial));
    } catch (const std::exception& e) {
      // One remote's fault ends its actor alone; its entry is cleaned up as at any end.
      log::error(kRemoteMapTarget, "RemoteStateActor panicked.", {{"remote_id", a->remote.fmt_short()}, {"error", e.what()}});
    }
    auto map = a->map;
    auto core = a->core;
    EndpointId id = a->remote;
    a.reset();  // the actor's state goes before its leftovers are taken
    if (map->before_finish_) map->before_finish_(id);
    map->finish(id, core);
  }(actor, std::move(initial));
  if (!config_.runtime->spawn(std::move(task), "RemoteStateActor")) return nullptr;
  actors_[remote] = core;
  return core;
}

void RemoteMap::finish(const EndpointId& remote, const std::shared_ptr<Core>& core) {
  std::unique_lock hold(lock_);
  std::vector<RemoteStateMessage> leftovers;
  {
    std::lock_guard inner(core->lock);
    core->closed = true;
    for (auto& m : core->inbox) leftovers.push_back(std::move(m));
    core->inbox.clear();
  }
  core->room.modify([](std::uint64_t& n) { ++n; });
  core->route->selected.store(nullptr);
  core->route->candidates.store(nullptr);
  auto it = actors_.find(remote);
  if (it == actors_.end() || it->second != core || shut_down_) return;
  if (!leftovers.empty()) {
    log::trace(kRemoteMapTarget, "restarting terminated RemoteStateActor: messages received during shutdown",
               {{"remote_id", remote.fmt_short()}});
    actors_.erase(it);
    start_actor(remote, std::move(leftovers));
    return;
  }
  actors_.erase(it);
  if (auto mapped = config_.mapped->endpoint_addrs.get_addr(remote)) routes_.erase(*mapped);
  log::trace(kRemoteMapTarget, "cleaned up RemoteStateActor", {{"remote_id", remote.fmt_short()}});
}

bool RemoteMap::evict_idle() {
  for (auto it = actors_.begin(); it != actors_.end(); ++it) {
    auto core = it->second;
    if (core->busy.load()) continue;
    {
      std::lock_guard inner(core->lock);
      if (!core->inbox.empty()) continue;
      core->closed = true;
    }
    core->route->selected.store(nullptr);
    core->route->candidates.store(nullptr);
    if (auto mapped = config_.mapped->endpoint_addrs.get_addr(it->first)) routes_.erase(*mapped);
    log::trace(kRemoteMapTarget, "evicted idle RemoteStateActor", {{"remote_id", it->first.fmt_short()}});
    actors_.erase(it);
    core->cancel.cancel();
    return true;
  }
  return false;
}

Task<bool> RemoteMap::send_to_actor(const EndpointId& remote, RemoteStateMessage message) {
  for (;;) {
    std::shared_ptr<Core> core;
    {
      std::unique_lock hold(lock_);
      if (shut_down_) co_return false;
      auto it = actors_.find(remote);
      if (it != actors_.end()) {
        core = it->second;
      } else {
        if (actors_.size() >= config_.max_remotes && !evict_idle()) co_return false;
        core = start_actor(remote, {});
        if (!core) co_return false;
      }
    }
    std::uint64_t seen = core->room.epoch();
    switch (core->push(message)) {
      case Core::Push::kOk: co_return true;
      case Core::Push::kClosed: continue;  // its end has replaced or removed the entry
      case Core::Push::kFull: co_await changed(core->room, seen); continue;
    }
  }
}

Task<ResolveOutcome> RemoteMap::resolve_remote(const EndpointId& remote, std::vector<transports::Addr> addrs) {
  Reply<ResolveOutcome> reply;
  {
    RemoteStateMessage msg = ResolveRemoteMsg{std::move(addrs), reply.sender()};
    if (!co_await send_to_actor(remote, std::move(msg))) {
      bool full;
      {
        std::shared_lock hold(lock_);
        full = !shut_down_;
      }
      if (full) co_return RemotesFull{};
      co_return ResolveDropped{};
    }
  }
  auto got = co_await reply.receive();
  if (!got) co_return ResolveDropped{};
  co_return std::move(*got);
}

Task<std::optional<PathWatcher>> RemoteMap::add_connection(const EndpointId& remote, ConnectionHandle conn) {
  Reply<PathWatcher> reply;
  {
    RemoteStateMessage msg = AddConnectionMsg{std::move(conn), reply.sender()};
    if (!co_await send_to_actor(remote, std::move(msg))) co_return std::nullopt;
  }
  co_return co_await reply.receive();
}

Task<void> RemoteMap::send_datagram(const EndpointIdMappedAddr& dst, const netmon::udp::Transmit& transmit) {
  std::shared_ptr<const transports::Addr> route;
  std::shared_ptr<const std::vector<transports::Addr>> candidates;
  {
    std::shared_lock hold(lock_);
    if (auto it = routes_.find(dst); it != routes_.end()) {
      route = it->second->selected.load();
      if (!route) candidates = it->second->candidates.load();
    }
  }
  if (route || candidates) {
    transports::Transmit t{transmit.contents, transmit.ecn, transmit.segment_size};
    if (route) co_await config_.transports->send(*route, t);
    else for (auto& a : *candidates) co_await config_.transports->send(a, t);
    co_return;
  }
  auto id = config_.mapped->endpoint_addrs.get_key(dst);
  if (!id) {
    log::error(kSendTarget, "unknown EndpointIdMappedAddr, dropped transmit", {{"dst", dst.socket_addr().to_string()}});
    co_return;
  }
  std::shared_ptr<Core> core;
  {
    std::shared_lock hold(lock_);
    if (auto it = actors_.find(*id); it != actors_.end()) core = it->second;
  }
  RemoteStateMessage msg =
      SendDatagramMsg{{transmit.contents.begin(), transmit.contents.end()}, transmit.ecn, transmit.segment_size};
  if (!core || core->push(msg) != Core::Push::kOk) {
    log::debug(kSendTarget, "RemoteStateActor inbox dropped message",
               {{"dst", dst.socket_addr().to_string()}, {"dst_endpoint", id->fmt_short()}, {"msg", "SendDatagram(..)"}});
    co_return;
  }
  if (log::enabled(log::Level::kTrace, kSendTarget))
    log::trace(kSendTarget, "sent transmit", {{"dst", dst.socket_addr().to_string()}, {"dst_endpoint", id->fmt_short()}});
}

void RemoteMap::on_network_change(bool is_major) {
  std::shared_lock hold(lock_);
  for (auto& [id, core] : actors_) {
    RemoteStateMessage msg = NetworkChangeMsg{is_major};
    core->push(msg);  // a full inbox misses it
  }
}

bool RemoteMap::on_probe(const transports::Addr& from, std::span<const std::uint8_t> packet, std::chrono::nanoseconds waited) {
  if (!config_.sealer) return false;
  auto sender = probe::sender_of(packet);
  if (!sender) return false;
  std::shared_ptr<Core> core;
  {
    std::shared_lock hold(lock_);
    if (auto it = actors_.find(*sender); it != actors_.end()) core = it->second;
  }
  // A stranger's probe starts nothing: actors come from our own dials and connections.
  if (!core) {
    log::trace(kRemoteMapTarget, "probe from a remote without an actor", {{"remote", sender->fmt_short()}});
    return false;
  }
  auto opened = config_.sealer->open_from(*sender, packet);
  if (!opened) {
    log::debug(kRemoteMapTarget, "dropped probe: " + opened.error(), {{"from", transports::to_string(from)}});
    return false;
  }
  auto at = config_.clock->now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(waited, std::chrono::nanoseconds(0)));
  if (!core->push_probe(Core::ProbeIn{from, std::move(*opened), at}))
    log::debug(kRemoteMapTarget, "dropped probe: actor busy", {{"remote", sender->fmt_short()}});
  return true;
}

void RemoteMap::shutdown() {
  std::unique_lock hold(lock_);
  shut_down_ = true;
  for (auto& [id, core] : actors_) core->cancel.cancel();
}

bool RemoteMap::has_actor(const EndpointId& remote) const {
  std::shared_lock hold(lock_);
  return actors_.contains(remote);
}

std::size_t RemoteMap::actors() const {
  std::shared_lock hold(lock_);
  return actors_.size();
}

std::optional<transports::Addr> RemoteMap::selected_path(const EndpointId& remote) const {
  std::shared_lock hold(lock_);
  auto it = actors_.find(remote);
  if (it == actors_.end()) return std::nullopt;
  auto s = it->second->route->selected.load();
  if (!s) return std::nullopt;
  return *s;
}

}  // namespace yw::peer
