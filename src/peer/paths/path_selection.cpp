/*
 * Chooses the transport address a remote's datagrams go to and shows it in the path lists of its
 * connections. While no connection exists, select_path publishes a fan-out of candidate addresses;
 * after that it settles on one known address and lets reselect weigh it against the probed ones. A
 * new choice made here goes through set_selected, which stores it in core->route and updates the
 * client connections' lists. Server connections instead show the address their peer is using now.
 */
#include "peer/paths/remote_actor.hpp"

#include "core/log.hpp"

namespace yw::peer {

std::optional<transports::Addr> RemoteMap::Actor::answered_on() const {
  for (auto& [id, c] : conns) {
    if (c.handle.is_server || !c.handle.last_source) continue;
    auto from = c.handle.last_source();
    if (!from) continue;
    if (auto a = transport_addr_of(*from)) return a;
  }
  return std::nullopt;
}

void RemoteMap::Actor::select_answered() {
  auto next = answered_on();
  if (!next || !reachable(*next) || next == selected) return;
  // Added first because select_path replaces a selection that is not in `known`.
  add_addrs({*next});
  set_selected(std::move(next));
}

// The newest direct addresses, then every relay (and custom path): however many addresses a
// remote has had, stale ones never crowd out the relay that may be the only way through.
std::vector<transports::Addr> RemoteMap::Actor::fan_out() const {
  std::vector<transports::Addr> to;
  auto own = config().direct_addrs.get();
  std::size_t direct = 0;
  // Only addresses that are pushed count towards the limit; our own and unreachable ones use up
  // none of it.
  for (auto it = known.rbegin(); it != known.rend() && direct < kMaxFanout; ++it) {
    auto* ip = std::get_if<transports::IpPath>(&*it);
    if (!ip) continue;
    if (is_own(own, ip->remote)) {
      log::trace(kActorTarget, "not sending datagram to our own address", {{"sockaddr", ip->remote.to_string()}});
      continue;
    }
    if (reachable(*it)) {
      to.push_back(*it);
      ++direct;
    }
  }
  for (auto& a : known)
    if (!is_direct(a) && reachable(a)) to.push_back(a);
  return to;
}

void RemoteMap::Actor::select_path() {
  if (conns.empty()) {
    auto to = fan_out();
    core->route->candidates.store(to.empty() ? nullptr : std::make_shared<const std::vector<transports::Addr>>(std::move(to)));
    return;
  }
  // A selection that has dropped out of `known` is replaced by the first reachable direct address
  // in `known` order, or failing that the first reachable relay or custom one. reselect may still
  // move it afterwards.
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

void RemoteMap::Actor::show(Conn& c, const transports::Addr& path) {
  if (c.shown == path) return;
  // Paths are always inserted here with id 0, and insert_path overwrites an entry of the same id
  // without a close event. Removing the old path first gives watchers its close and last
  // statistics. The insert must come before PathData::set_selected, which looks the address up in
  // the list.
  if (c.shown) c.paths.remove_path(0);
  c.paths.insert_path(PathInfo{0, path, c.handle.stats});
  c.paths.set_selected(path);
  c.shown = path;
}

void RemoteMap::Actor::set_selected(std::optional<transports::Addr> next) {
  selected = std::move(next);
  core->route->selected.store(selected ? std::make_shared<const transports::Addr>(*selected) : nullptr);
  if (!selected) return;
  for (auto& [id, c] : conns) {
    if (c.handle.is_server) continue;
    show(c, *selected);
    // The flag keeps a connection from being counted again when it goes from direct to relay and
    // back.
    if (is_direct(*selected) && !c.counted_direct) {
      c.counted_direct = true;
      config().metrics->num_conns_direct.inc();
    }
  }
}

void RemoteMap::Actor::follow_clients() {
  for (auto& [id, c] : conns) {
    if (!c.handle.is_server || !c.handle.remote_now) continue;
    if (auto where = transport_addr_of(c.handle.remote_now())) show(c, *where);
  }
}

bool RemoteMap::Actor::proven(const transports::Addr& a, TimePoint at) const {
  auto* p = find_probed(a);
  // Past pongs are not enough: a path with plenty of them stops being proven once the last is
  // older than kProvenWithin.
  return p && p->open && p->pongs >= kProvenPongs && at - p->last_pong <= kProvenWithin;
}

std::optional<std::chrono::nanoseconds> RemoteMap::Actor::quic_rtt() const {
  // A zero round-trip time is taken as not measured, and the search goes on to the next client
  // connection.
  for (auto& [id, c] : conns)
    if (!c.handle.is_server && c.handle.stats)
      if (auto s = c.handle.stats(); s && s->rtt.count() > 0) return s->rtt;
  return std::nullopt;
}

void RemoteMap::Actor::reselect(TimePoint at) {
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
    // Skips an address that is already a candidate: one with an open probe entry came in through
    // the first loop, a selected one without an entry through the block above. One whose entry is
    // closed enters here at one second.
    if (!is_direct(a) && reachable(a) && !(p && p->open) && !(selected && *selected == a && !p))
      candidates.push_back({a, std::chrono::seconds(1)});
  }
  std::shared_ptr<const PathSelector> selector = config().selector;
  if (!selector) selector = BiasedRttPathSelector::with_defaults();
  auto next = selector->select(candidates, selected);
  if (!next || next == selected) return;
  // A selection without a probe entry counts as working. Only a move between two direct paths,
  // with the current one working, has to pass the checks below; leaving a relay, or a path whose
  // probe entry is closed, needs no proof.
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
  // With no earlier path there is nothing to switch from, so the QUIC paths are left alone.
  if (!prev) return;
  restart_client_paths("path switched");
}

void RemoteMap::Actor::restart_client_paths(const char* why) {
  for (auto& [id, c] : conns)
    if (!c.handle.is_server && c.handle.restart_path && !c.handle.restart_path())
      log::debug(kActorTarget, "QUIC path not restarted", {{"conn_id", std::to_string(id)}, {"why", why}});
}

}  // namespace yw::peer
