#include "peer/paths/remote_map.hpp"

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
#include "peer/paths/remote_actor.hpp"

namespace yw::peer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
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
}  // namespace

std::shared_ptr<ActorClock> steady_actor_clock() { return std::make_shared<SteadyClock>(); }

Task<void> ActorClock::sleep_until_or_taken_back(TimePoint deadline) { co_await sleep_until(deadline); }

Task<void> ManualClock::sleep_until(TimePoint deadline) {
  auto reached = [deadline](TimePoint now) { return now >= deadline; };
  (void)co_await until(now_, reached);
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
