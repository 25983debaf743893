/*
 * Keeps what is known of one remote and moves its connections between paths, all from one loop.
 * Other tasks reach it through the shared Core: they queue a message, a close or a probe under its
 * lock and bump the wake counter. Each turn takes one item, messages before closes before probes,
 * then looks at the deadlines, and sleeps when nothing is left. Addresses from messages go into
 * the known list, path selection draws on that, and each connection's watcher is shown the result.
 * The loop ends on cancel, or after an idle time without connections or waiting resolves.
 */
#include "peer/paths/remote_actor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "peer/runtime.hpp"

namespace yw::peer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Brings the holds in the mapped-address table in line with the custom addresses now known. With 1
// and 2 held and 2 and 3 known, 3 is held, 1 is released and 2 is left alone, so its hold does not
// lapse in between. The early return spares the common turn, with no custom address before or now,
// from building a set.
void RemoteMap::Actor::hold_known_custom() {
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
  // Must match the holds really taken, since the destructor releases exactly the addresses in this
  // set.
  held_custom = std::move(now);
}

Task<void> RemoteMap::Actor::run(std::vector<RemoteStateMessage> initial) {
  log::trace(kActorTarget, "actor started", {{"remote", remote.fmt_short()}});
  // Handled ahead of the loop, so the messages the actor was started with go before those in its
  // inbox.
  for (auto& m : initial) handle(m);
  // The callback holds the core, not the actor. It wakes a sleeping loop, which then sees the
  // cancel at the top of its turn; the ticket is given back once the loop has ended.
  auto ticket = core->cancel.on_cancel([c = core] { c->bump(); });
  auto clock = config().clock;
  auto idle_deadline = clock->now() + kIdleTimeout;
  config().runtime->spawn(watch_deadline(core, clock), "RemoteStateActor timer");
  for (;;) {
    hold_known_custom();
    // Read before the queues are looked at. An item pushed after its queue was found empty moves
    // the epoch past this value, so the wait at the end of the turn returns at once. Read any
    // later, that wake-up could be missed and the item would lie there until the deadline.
    std::uint64_t seen = core->wake.epoch();
    core->busy.store(!conns.empty() || !waiting.empty() || lookup_running);
    // Idle time counts from the last turn that had a connection, a message or a waiting resolve. A
    // queued probe alone does not extend it.
    if (!conns.empty() || core->has_messages() || !waiting.empty()) idle_deadline = clock->now() + kIdleTimeout;
    if (core->cancel.is_cancelled()) {
      log::trace(kActorTarget, "actor cancelled", {{"remote", remote.fmt_short()}});
      break;
    }
    if (auto m = core->pop()) {
      handle(*m);
      // Brought up to date before the post below lets others run: an actor that has just gained a
      // connection must not look free to give up its place.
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
      // Asked again because a message may have been pushed since the top of this turn. The loop
      // then goes round once more instead of ending with it in the inbox.
      if (conns.empty() && !core->has_messages() && waiting.empty()) {
        log::trace(kActorTarget, "idle timeout expired and still idle: terminate actor", {{"remote", remote.fmt_short()}});
        break;
      }
      idle_deadline = at + kIdleTimeout;
      continue;
    }
    if (auto due = next_probe_time(); due && at >= *due) {
      // This has to move the due time on. Left in the past, it would bring each turn back to this
      // branch and the loop would not get to its wait.
      on_probe_timer(at);
      continue;
    }
    auto next = idle_deadline;
    if (auto due = next_probe_time()) next = std::min(next, *due);
    core->deadline.set(next);
    co_await changed(core->wake, seen);
  }
  // Set before the deadline changes: that change wakes watch_deadline, which must then find the
  // flag set to end. In the other order it could look too early.
  core->ended.store(true);
  core->deadline.set(TimePoint::min());
  core->bump();
  core->cancel.forget(ticket);
  log::trace(kActorTarget, "actor terminating", {{"remote", remote.fmt_short()}});
  conns.clear();
}

// Holds shared pointers of its own and no Actor, so it may outlast the actor for a moment. After a
// deadline passes it wakes the loop once and then waits for a new deadline; without that second
// wait it would bump without pause while the loop is still at work.
Task<void> RemoteMap::Actor::watch_deadline(std::shared_ptr<Core> core, std::shared_ptr<ActorClock> clock) {
  while (!core->ended.load()) {
    // Value and epoch are read together: if the deadline is replaced right after, the epoch no
    // longer matches and the waits below do not rest on the old time.
    auto [deadline, seen] = core->deadline.get_with_epoch();
    if (clock->now() >= deadline) {
      core->bump();
      if (core->ended.load()) break;
      // Until the loop has looked and set its next deadline (or ended).
      co_await changed(core->deadline, seen);
      continue;
    }
    // Whichever finishes first cancels the other, so a nearer deadline cuts the sleep short.
    co_await (clock->sleep_until_or_taken_back(deadline) || changed(core->deadline, seen));
  }
}

void RemoteMap::Actor::handle(RemoteStateMessage& m) {
  config().metrics->actor_tick_msg.inc();
  if (auto* s = std::get_if<SendDatagramMsg>(&m)) return send_datagram(std::move(*s));
  if (auto* a = std::get_if<AddConnectionMsg>(&m)) return add_connection(*a);
  if (auto* r = std::get_if<ResolveRemoteMsg>(&m)) return resolve_remote(*r);
  if (auto* n = std::get_if<NetworkChangeMsg>(&m)) {
    log::trace(kActorTarget, "network change", {{"remote", remote.fmt_short()}, {"is_major", n->is_major ? "true" : "false"}});
    // Our candidates may have changed: a major change probes afresh, a minor one checks
    // the open paths at once.
    if (n->is_major) {
      // The count starts over, so a remote whose rounds had run out at kMaxRounds, 8, is probed
      // again on the new network.
      rounds_without_direct = 0;
      start_round(now(), "network change");
    } else if (probing()) {
      next_keepalive = now();
    }
    return;
  }
  if (auto* l = std::get_if<LookupDoneMsg>(&m)) {
    // Cleared first, so a later resolve can start a lookup of its own. The addresses must go in
    // before the waiting are answered, because the answer depends on whether any address is known:
    // with one, the lookup's error is dropped.
    lookup_running = false;
    add_addrs(l->addrs);
    select_path();
    answer_waiting(std::move(l->error));
  }
}

// Tells add_addrs what to spare when the list is full. Direct means an IP path, so relay and
// custom addresses are kept, as are the selected path and those that probes found open.
bool RemoteMap::Actor::is_kept(const transports::Addr& a) const {
  if (!is_direct(a)) return true;
  if (selected && *selected == a) return true;
  auto* p = find_probed(a);
  return p && p->open;
}

std::size_t RemoteMap::Actor::add_addrs(const std::vector<transports::Addr>& addrs) {
  std::size_t added = 0;
  for (auto a : addrs) {
    if (auto* ip = std::get_if<transports::IpPath>(&a)) {
      // One form and no local address: the same remote address learnt in two ways then compares
      // equal, and the search below finds the duplicate.
      ip->remote = canonical_addr(ip->remote);
      ip->local.reset();
    }
    if (std::find(known.begin(), known.end(), a) != known.end()) continue;
    // Bounded: what a remote or a lookup names cannot grow the list without limit. The
    // oldest goes, but not a relay, the selected path or an open one while another can.
    if (known.size() >= kMaxAddrsPerRemote) {
      // New addresses go to the back, so the first one not kept is the oldest of its kind. When
      // all are kept the front one goes regardless, which holds the size at kMaxAddrsPerRemote.
      auto victim = std::find_if(known.begin(), known.end(), [&](const transports::Addr& k) { return !is_kept(k); });
      known.erase(victim == known.end() ? known.begin() : victim);
    }
    known.push_back(std::move(a));
    warned_no_paths = false;
    ++added;
  }
  return added;
}

// Asks whether we have something to send with, such as a socket of the address's IP family, not
// whether the remote answers there.
bool RemoteMap::Actor::reachable(const transports::Addr& a) const {
  auto& t = *config().transports;
  if (auto* ip = std::get_if<transports::IpPath>(&a)) return ip->remote.ip.is_v4() ? !t.v4().empty() : !t.v6().empty();
  return std::any_of(t.others().begin(), t.others().end(),
                     [](const auto& o) { return o->kind() == transports::Transport::Kind::kRelay; });
}

// Turns an address as QUIC sees it back into a path. QUIC knows a relay path by a mapped address,
// which the table leads back to a relay URL and an endpoint id; one that the table does not hold
// gives none.
std::optional<transports::Addr> RemoteMap::Actor::transport_addr_of(const netmon::SocketAddr& from) const {
  auto kind = MappedAddrKind::classify(from);
  if (kind.kind == MappedAddrKind::Kind::kIp) return transports::IpPath{canonical_addr(from), std::nullopt};
  if (kind.kind == MappedAddrKind::Kind::kRelay)
    if (auto key = config().mapped->relay_addrs.get_key(RelayMappedAddr{from.ip.bytes}))
      return transports::RelayPath{key->url, key->endpoint_id};
  return std::nullopt;
}

void RemoteMap::Actor::resolve_remote(ResolveRemoteMsg& m) {
  // From now on add_connection no longer calls forget_ended_paths for this remote.
  dialled = true;
  add_addrs(m.addrs);
  select_path();
  if (!known.empty()) {
    m.reply->send(std::monostate{});
    return;
  }
  // Queued before the checks below, so that their failure answers reach this caller too. A second
  // resolve during a lookup stops after this step and shares the first one's result.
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
    waiting.clear();  // dropped: the path layer is going
  }
}

// Holds the map and not the actor, which may end while the lookup runs; the result goes back as a
// message addressed by the remote's id.
Task<void> RemoteMap::Actor::run_lookup(std::shared_ptr<RemoteMap> map, EndpointId remote) {
  auto stream = map->config_.lookup.resolve(remote);
  LookupDoneMsg done;
  bool finished = false;
  while (auto element = co_await stream.next()) {
    if (auto* item = std::get_if<Item>(&*element)) {
      if (item->endpoint_info.endpoint_id != remote) {
        log::debug(kRemoteMapTarget, "Address Lookup emitted item for wrong remote endpoint");
        continue;
      }
      // Takes IP socket addresses and passes over other kinds. An item without one leaves the list
      // empty, and the loop goes on to the next item.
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
  // The stream ended with neither a usable address nor an error. The message is sent even so:
  // until it arrives lookup_running stays set and the waiting callers have no answer.
  if (!finished) done.error = AddressLookupError::no_results({});
  RemoteStateMessage msg = std::move(done);
  co_await map->send_to_actor(remote, std::move(msg));
}

void RemoteMap::Actor::answer_waiting(std::optional<AddressLookupError> error) {
  if (waiting.empty()) return;
  ResolveOutcome outcome = std::monostate{};
  if (known.empty()) outcome = error ? std::move(*error) : AddressLookupError::no_results({});
  auto replies = std::move(waiting);
  waiting.clear();
  for (auto& r : replies) r->send(outcome);
}

void RemoteMap::Actor::add_connection(AddConnectionMsg& m) {
  config().metrics->num_conns_opened.inc();
  auto [data, watcher] = PathData::create();
  std::uint64_t id = m.conn.id;
  // emplace leaves an existing entry untouched, so an earlier connection under this id has to go
  // first.
  conns.erase(id);
  std::optional<transports::Addr> where;
  // A server meets its client at the client's real address (a relay's, when it came that way).
  if (m.conn.is_server) where = transport_addr_of(m.conn.quic_remote);
  // The connection is not in conns yet, so its address is passed along to be spared. This comes
  // before add_addrs, so the list is trimmed before it grows.
  if (m.conn.is_server && !dialled) forget_ended_paths(where);
  if (where) add_addrs({*where});
  // Weak, so a connection that outlives the actor does not keep the core alive. The callback just
  // queues the close and wakes the loop, which does the rest in its own turn.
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
  // Clients only: a server's connection keeps showing the address its client came from.
  if (selected && !conn.handle.is_server) show(conn, *selected);
  // The handshake's caller waits for the watcher; sealing and sending the first pings need
  // not hold it up.
  m.reply->send(std::move(watcher));
  // Both sides probe as soon as they have a connection: NATs need pings from both. The
  // direct path the handshake just took has proved itself both ways (and opened any NAT on
  // it): the round's first burst leaves it to the next one.
  if (!conn.handle.is_server && conn.handle.last_source)
    if (auto from = conn.handle.last_source()) where = transport_addr_of(*from);
  // For a client the address is by now the source of its last packets. If that is a relay, or no
  // source is known, nothing is left out and the first burst pings every target.
  start_round(now(), "new connection", where && is_direct(*where) ? where : std::nullopt);
}

void RemoteMap::Actor::forget_ended_paths(const std::optional<transports::Addr>& arriving) {
  auto in_use = [&](const transports::Addr& a) {
    if (!is_direct(a) || (arriving && *arriving == a)) return true;
    if (auto* p = find_probed(a); p && p->open) return true;
    return std::any_of(conns.begin(), conns.end(), [&](const auto& c) { return c.second.shown == a; });
  };
  std::erase_if(known, [&](const transports::Addr& a) { return !in_use(a); });
  std::erase_if(probed, [&](const Probed& p) { return !in_use(p.addr); });
  if (selected && !in_use(*selected)) set_selected(std::nullopt);
}

void RemoteMap::Actor::handle_connection_closed(std::uint64_t id, const std::string& reason) {
  log::debug(kRemoteEventTarget, "closed", {{"conn_id", std::to_string(id)}, {"remote_id", remote.fmt_short()}, {"reason", reason}});
  auto it = conns.find(id);
  if (it != conns.end()) {
    config().metrics->num_conns_closed.inc();
    // One path per connection: its statistics as far as the connection still has them.
    std::optional<PathStats> last = it->second.handle.stats ? it->second.handle.stats() : std::nullopt;
    // Told before the entry is erased, since the path data goes with it. A connection that has no
    // statistics left reports default ones.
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
    // Proofs and timers belong to the connections that have ended, so they are reset together. The
    // known addresses stay, and a later dial still has somewhere to go.
    outstanding.clear();
    round_start.reset();
    next_round.reset();
    next_keepalive.reset();
    rounds_without_direct = 0;
    select_path();
  }
}

}  // namespace yw::peer
