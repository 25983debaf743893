#include "peer/socket/remote_map.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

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
constexpr std::string_view kEventTarget = "yw_peer::events::conn";
constexpr auto kSendTimeout = std::chrono::seconds(3);

class SteadyClock final : public ActorClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

bool is_own(const std::vector<netmon::SocketAddr>& own, const netmon::SocketAddr& a) {
  return std::find(own.begin(), own.end(), a) != own.end();
}
}  // namespace

std::shared_ptr<ActorClock> steady_actor_clock() { return std::make_shared<SteadyClock>(); }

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
  // The idle deadline, watched by a task of its own so the loop's wait needs no timer.
  std::atomic<ActorClock::TimePoint> idle_deadline{ActorClock::TimePoint{}};
  std::atomic<bool> ended{false};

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
  std::optional<std::pair<std::uint64_t, std::string>> pop_closed() {
    std::lock_guard hold(lock);
    if (closed_conns.empty()) return std::nullopt;
    auto out = std::move(closed_conns.front());
    closed_conns.erase(closed_conns.begin());
    return out;
  }
};

struct RemoteMap::Actor {
  struct Conn {
    ConnectionHandle handle;
    PathData paths;
  };
  Actor(std::shared_ptr<RemoteMap> m, std::shared_ptr<Core> c) : map(std::move(m)), core(std::move(c)), remote(core->remote) {}
  std::shared_ptr<RemoteMap> map;
  std::shared_ptr<Core> core;
  EndpointId remote;
  std::map<std::uint64_t, Conn> conns;
  std::vector<transports::Addr> known;
  std::optional<transports::Addr> selected;
  std::vector<std::shared_ptr<ReplySender<ResolveOutcome>>> waiting;
  bool lookup_running = false;
  bool warned_no_paths = false;

  const RemoteMapConfig& config() const { return map->config_; }

  Task<void> run(std::vector<RemoteStateMessage> initial) {
    log::trace(kActorTarget, "actor started", {{"remote", remote.fmt_short()}});
    for (auto& m : initial) handle(m);
    auto ticket = core->cancel.on_cancel([c = core] { c->bump(); });
    auto clock = config().clock;
    auto idle_deadline = clock->now() + kIdleTimeout;
    core->idle_deadline.store(idle_deadline);
    config().runtime->spawn(watch_idle(core, clock), "RemoteStateActor idle timer");
    for (;;) {
      std::uint64_t seen = core->wake.epoch();
      core->busy.store(!conns.empty() || !waiting.empty() || lookup_running);
      if (!conns.empty() || core->has_messages() || !waiting.empty()) {
        idle_deadline = clock->now() + kIdleTimeout;
        core->idle_deadline.store(idle_deadline);
      }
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
      if (clock->now() >= idle_deadline) {
        if (conns.empty() && !core->has_messages() && waiting.empty()) {
          log::trace(kActorTarget, "idle timeout expired and still idle: terminate actor", {{"remote", remote.fmt_short()}});
          break;
        }
        idle_deadline = clock->now() + kIdleTimeout;
        core->idle_deadline.store(idle_deadline);
        core->bump();  // the idle timer sleeps again
        continue;
      }
      co_await changed(core->wake, seen);
    }
    core->ended.store(true);
    core->bump();
    core->cancel.forget(ticket);
    log::trace(kActorTarget, "actor terminating", {{"remote", remote.fmt_short()}});
    conns.clear();
  }

  // Wakes the loop once its idle deadline has passed; ends with the actor.
  static Task<void> watch_idle(std::shared_ptr<Core> core, std::shared_ptr<ActorClock> clock) {
    while (!core->ended.load()) {
      auto deadline = core->idle_deadline.load();
      if (clock->now() >= deadline) {
        core->bump();
        std::uint64_t seen = core->wake.epoch();
        if (core->ended.load()) break;
        // Until the loop has looked (and moved the deadline or ended).
        co_await changed(core->wake, seen);
        continue;
      }
      co_await clock->sleep_until(deadline);
    }
  }

  void handle(RemoteStateMessage& m) {
    config().metrics->actor_tick_msg.inc();
    if (auto* s = std::get_if<SendDatagramMsg>(&m)) return send_datagram(std::move(*s));
    if (auto* a = std::get_if<AddConnectionMsg>(&m)) return add_connection(*a);
    if (auto* r = std::get_if<ResolveRemoteMsg>(&m)) return resolve_remote(*r);
    if (auto* n = std::get_if<NetworkChangeMsg>(&m)) {
      // One path per connection, which QUIC itself keeps alive: nothing to probe yet.
      log::trace(kActorTarget, "network change", {{"remote", remote.fmt_short()}, {"is_major", n->is_major ? "true" : "false"}});
      return;
    }
    if (auto* l = std::get_if<LookupDoneMsg>(&m)) {
      lookup_running = false;
      add_addrs(l->addrs);
      select_path();
      answer_waiting(std::move(l->error));
    }
  }

  void add_addrs(const std::vector<transports::Addr>& addrs) {
    for (auto a : addrs) {
      if (auto* ip = std::get_if<transports::IpPath>(&a)) {
        ip->remote = canonical_addr(ip->remote);
        ip->local.reset();
      }
      if (std::find(known.begin(), known.end(), a) != known.end()) continue;
      // Bounded: what a remote or a lookup names cannot grow the list without limit.
      if (known.size() >= kMaxAddrsPerRemote) known.erase(known.begin());
      known.push_back(std::move(a));
      warned_no_paths = false;
    }
  }

  bool reachable(const transports::Addr& a) const {
    auto& t = *config().transports;
    if (auto* ip = std::get_if<transports::IpPath>(&a)) return ip->remote.ip.is_v4() ? !t.v4().empty() : !t.v6().empty();
    return std::any_of(t.others().begin(), t.others().end(),
                       [](const auto& o) { return o->kind() == transports::Transport::Kind::kRelay; });
  }

  // The path a client connection's packets last came in on, as the send path names it.
  std::optional<transports::Addr> answered_on() const {
    for (auto& [id, c] : conns) {
      if (c.handle.is_server || !c.handle.last_source) continue;
      auto from = c.handle.last_source();
      if (!from) continue;
      auto kind = MappedAddrKind::classify(*from);
      if (kind.kind == MappedAddrKind::Kind::kIp) return transports::IpPath{canonical_addr(*from), std::nullopt};
      if (kind.kind == MappedAddrKind::Kind::kRelay)
        if (auto key = config().mapped->relay_addrs.get_key(RelayMappedAddr{from->ip.bytes}))
          return transports::RelayPath{key->url, key->endpoint_id};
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
  // path goes to the newest known addresses.
  void select_path() {
    if (conns.empty()) {
      auto to = fan_out();
      core->route->candidates.store(to.empty() ? nullptr : std::make_shared<const std::vector<transports::Addr>>(std::move(to)));
      return;
    }
    if (selected && std::find(known.begin(), known.end(), *selected) != known.end()) return;
    std::optional<transports::Addr> next;
    for (auto& a : known)
      if (std::holds_alternative<transports::IpPath>(a) && reachable(a)) {
        next = a;
        break;
      }
    if (!next)
      for (auto& a : known)
        if (!std::holds_alternative<transports::IpPath>(a) && reachable(a)) {
          next = a;
          break;
        }
    set_selected(std::move(next));
  }

  void set_selected(std::optional<transports::Addr> next) {
    selected = std::move(next);
    core->route->selected.store(selected ? std::make_shared<const transports::Addr>(*selected) : nullptr);
    if (!selected) return;
    for (auto& [id, c] : conns) {
      if (c.handle.is_server) continue;
      c.paths.insert_path(PathInfo{0, *selected, c.handle.stats});
      c.paths.set_selected(*selected);
    }
  }

  void resolve_remote(ResolveRemoteMsg& m) {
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
    if (m.conn.is_server) {
      // A server meets its client at the client's real address.
      transports::Addr where = transports::IpPath{canonical_addr(m.conn.quic_remote), std::nullopt};
      add_addrs({where});
      data.insert_path(PathInfo{0, where, m.conn.stats});
      data.set_selected(where);
    }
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
    conns.emplace(id, Conn{std::move(m.conn), std::move(data)});
    select_path();
    select_answered();
    if (selected && !conns.at(id).handle.is_server) {
      auto& c = conns.at(id);
      c.paths.insert_path(PathInfo{0, *selected, c.handle.stats});
      c.paths.set_selected(*selected);
    }
    if (selected && std::holds_alternative<transports::IpPath>(*selected)) config().metrics->num_conns_direct.inc();
    m.reply->send(std::move(watcher));
  }

  void handle_connection_closed(std::uint64_t id, const std::string& reason) {
    log::debug(kEventTarget, "closed", {{"conn_id", std::to_string(id)}, {"remote_id", remote.fmt_short()}, {"reason", reason}});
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
    if (conns.empty()) select_path();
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
    auto r = co_await t->send(to, transmit);
    if (r == transports::SendResult::kFailed)
      log::debug(kActorTarget, "failed to send datagram: failed to send datagram to " + transports::to_string(to),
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
