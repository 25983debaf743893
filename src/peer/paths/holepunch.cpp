/*
 * Finds direct paths to a remote and watches over them with sealed ping and pong probes.
 * start_round opens a round, run_burst pings the targets on the kBursts schedule, and
 * on_probe_timer drives bursts, retries and keepalives at the times next_probe_time gives.
 * send_ping notes each ping in outstanding; handle_probe matches the pong to that note, takes the
 * round-trip time, opens the path in probed and calls reselect. Pings and pongs both carry our
 * candidates, and learn takes in those of the remote. keepalive closes paths that fall silent and
 * starts new rounds.
 */
#include "peer/paths/remote_actor.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "peer/runtime.hpp"

namespace yw::peer {

bool RemoteMap::Actor::has_client() const {
  return std::any_of(conns.begin(), conns.end(), [](const auto& c) { return !c.second.handle.is_server; });
}

// handle_probe adds an entry only after a miss here, which keeps it from adding an address twice.
RemoteMap::Actor::Probed* RemoteMap::Actor::find_probed(const transports::Addr& a) {
  for (auto& p : probed)
    if (p.addr == a) return &p;
  return nullptr;
}

bool RemoteMap::Actor::has_open_direct() const {
  return std::any_of(probed.begin(), probed.end(), [](const Probed& p) { return p.open && is_direct(p.addr); });
}

// Duplicates are checked after canonical_addr, since two raw addresses may become the same one.
// The order matters: keepalive compares this list with told element by element, so a mere
// reordering counts as a change.
std::vector<netmon::SocketAddr> RemoteMap::Actor::own_candidates() const {
  std::vector<netmon::SocketAddr> out;
  for (auto& a : config().direct_addrs.get()) {
    auto c = canonical_addr(a);
    if (is_candidate(c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    if (out.size() == probe::kMaxCandidates) break;
  }
  return out;
}

std::vector<transports::Addr> RemoteMap::Actor::ping_targets() const {
  std::vector<transports::Addr> to;
  auto own = config().direct_addrs.get();
  for (auto& a : known) {
    // An address that is also ours, such as the same private address in both homes, would send the
    // ping to ourselves.
    if (auto* ip = std::get_if<transports::IpPath>(&a); ip && is_own(own, ip->remote)) continue;
    if (reachable(a)) to.push_back(a);
  }
  return to;
}

std::optional<RemoteMap::Actor::TimePoint> RemoteMap::Actor::next_probe_time() const {
  if (!probing()) return std::nullopt;
  std::optional<TimePoint> next = next_keepalive;
  auto earlier = [&](TimePoint t) { next = next ? std::min(*next, t) : t; };
  // kBursts holds offsets from the start of the round, not gaps between bursts. The index stays in
  // range because run_burst clears round_start once the last burst is out.
  if (round_start) earlier(*round_start + kBursts[burst]);
  if (next_round) earlier(*next_round);
  return next;
}

void RemoteMap::Actor::on_probe_timer(TimePoint at) {
  if (round_start && at >= *round_start + kBursts[burst]) run_burst(at);
  if (next_round && at >= *next_round) {
    next_round.reset();
    // A direct path may have opened since the retry was set, for instance by a late pong; the
    // retry is then dropped.
    if (!has_open_direct()) start_round(at, "retry");
  }
  if (next_keepalive && at >= *next_keepalive) {
    // Counted from now and not from the missed deadline, so a late timer causes one keepalive and
    // no run of catch-up calls.
    next_keepalive = at + kKeepalive;
    keepalive(at);
  }
}

void RemoteMap::Actor::start_round(TimePoint at, std::string_view why, const std::optional<transports::Addr>& proven) {
  if (!probing()) return;
  // Armed before the early returns below, so keepalives go on even when the rounds are used up.
  if (!next_keepalive) next_keepalive = at + kKeepalive;
  if (round_start) return;  // the running round's next bursts take what is new
  if (rounds_without_direct >= kMaxRounds) {
    log::trace(kActorTarget, "not holepunching: rounds exhausted until something new is learnt", {{"remote", remote.fmt_short()}});
    return;
  }
  round_start = at;
  burst = 0;
  next_round.reset();
  // Remembered so that keepalive can tell when our addresses have changed since this round began.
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
  // The first burst goes out at once. Only this one skips the proven address; the bursts from the
  // timer ping it too.
  run_burst(at, proven);
}

void RemoteMap::Actor::run_burst(TimePoint at, const std::optional<transports::Addr>& skip) {
  for (auto& a : ping_targets())
    if (!skip || !(*skip == a)) send_ping(a, at);
  // Pongs to the last burst cannot have arrived yet, so a round that is about to succeed may still
  // count as failed; on_probe_timer checks again before it retries.
  if (++burst < kBursts.size()) return;
  round_start.reset();
  burst = 0;
  if (has_open_direct()) {
    rounds_without_direct = 0;
    return;
  }
  ++rounds_without_direct;
  if (rounds_without_direct >= kMaxRounds) return;
  // Doubles the wait after each failed round: 1, 2, 4, 8, then at most 16 times kFirstRetry, and
  // never above kLastRetry.
  auto wait = kFirstRetry * (1 << std::min(rounds_without_direct - 1, 4));
  next_round = at + std::min<std::chrono::steady_clock::duration>(wait, kLastRetry);
}

void RemoteMap::Actor::keepalive(TimePoint at) {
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
  // Waits until the loop has marked each lost path closed, so that reselect does not see one as
  // still open.
  if (lost_selected) reselect(at);
  // Open paths and the selected one stay measured (and their NAT mappings warm), a path
  // lost in the last minute is asked again (it may have been cut for a while); the relays
  // carry our candidates to the remote.
  for (auto& a : ping_targets()) {
    auto* p = find_probed(a);
    bool lately = p && (p->open || (p->lost_at && at - *p->lost_at < kLastRetry));
    if (lately || !is_direct(a) || (selected && *selected == a)) send_ping(a, at);
  }
  // While a round runs, told keeps its old value, so a change of address is picked up by the first
  // keepalive after the round. The counter is cleared first, or start_round could refuse.
  if (!round_start && own_candidates() != told) {
    rounds_without_direct = 0;
    start_round(at, "local addrs updated");
  } else if (!round_start && !next_round && !has_open_direct() && rounds_without_direct < kMaxRounds) {
    // Covers a direct path lost after a successful round, which leaves no retry pending.
    start_round(at, "no direct path");
  }
}

void RemoteMap::Actor::send_ping(const transports::Addr& to, TimePoint at) {
  probe::Body body;
  body.kind = probe::Kind::kPing;
  body.tx = probe::random_tx();
  // Nanoseconds to microseconds, so 25,000,000 becomes 25,000; larger values are clamped to fit 32
  // bits.
  if (auto* p = find_probed(to); p && p->rtt())
    body.rtt_us = static_cast<std::uint32_t>(std::min<std::int64_t>(p->rtt()->count() / 1000, UINT32_MAX));
  body.candidates = own_candidates();
  auto handed = std::make_shared<std::atomic<TimePoint::rep>>(0);
  // Noted before the send, so that even the fastest pong finds its entry. Past kMaxOutstanding the
  // oldest is dropped, and its pong would then count as unsolicited.
  outstanding.push_back(Outstanding{body.tx, to, at, handed});
  if (outstanding.size() > kMaxOutstanding) outstanding.pop_front();
  send_probe(to, body, std::move(handed));
}

void RemoteMap::Actor::send_probe(const transports::Addr& to, const probe::Body& body, std::shared_ptr<std::atomic<TimePoint::rep>> handed) {
  auto packet = config().sealer->seal(remote, body);
  if (!packet) return;
  if (core->probe_sends.load() >= kMaxProbeSends) {
    log::debug(kActorTarget, "dropping probe: send limit reached");
    return;
  }
  // Counted before the spawn. Release gives the slot back however the coroutine ends, and the line
  // after the spawn does so when the task is refused.
  core->probe_sends.fetch_add(1);
  // The lambda captures nothing: it is gone before the coroutine finishes, while parameters live
  // in the coroutine frame.
  auto task = [](std::shared_ptr<transports::Transports> t, std::shared_ptr<Core> core, transports::Addr to,
                 std::vector<std::uint8_t> packet, std::shared_ptr<ActorClock> clock,
                 std::shared_ptr<std::atomic<TimePoint::rep>> handed) -> Task<void> {
    struct Release {
      Core* c;
      ~Release() { c->probe_sends.fetch_sub(1); }
    } release{core.get()};
    transports::Transmit transmit{packet, netmon::udp::Ecn::kNotEct, std::nullopt};
    // Stamped right before the send, so time spent waiting for the task to run stays out of the
    // round-trip time. The release store pairs with the acquire load in handle_probe.
    if (handed) handed->store(clock->now().time_since_epoch().count(), std::memory_order_release);
    auto r = co_await t->send(to, transmit);
    if (r == transports::SendResult::kFailed) log::trace(kActorTarget, "probe send failed", {{"target", transports::to_string(to)}});
  }(config().transports, core, to, std::move(*packet), config().clock, std::move(handed));
  if (!config().runtime->spawn(std::move(task), "probe send")) core->probe_sends.fetch_sub(1);
}

std::size_t RemoteMap::Actor::learn(const std::vector<netmon::SocketAddr>& candidates, const transports::Addr& from) {
  auto own = config().direct_addrs.get();
  std::vector<transports::Addr> add;
  for (auto& a : candidates) {
    auto c = canonical_addr(a);
    if (!is_candidate(c) || is_own(own, c)) continue;
    add.emplace_back(transports::IpPath{c, std::nullopt});
  }
  // The source address is learnt as well, since behind a NAT the remote may not know it and so not
  // list it.
  if (auto* ip = std::get_if<transports::IpPath>(&from)) add.emplace_back(transports::IpPath{canonical_addr(ip->remote), std::nullopt});
  else add.push_back(from);
  std::vector<transports::Addr> usable;
  for (auto& a : add)
    if (reachable(a)) usable.push_back(std::move(a));
  return add_addrs(usable);
}

void RemoteMap::Actor::handle_probe(Core::ProbeIn in) {
  follow_clients();
  if (in.body.kind == probe::Kind::kPing) {
    // Checked before learn, so a repeated ping neither adds addresses nor gets an answer.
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
    // New addresses are a new chance, so the counter is cleared before start_round looks at it.
    // Without them a pending retry keeps its back-off.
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
  // Zero means the send task has not stamped the ping; the time send_ping was called stands in.
  auto handed = it->handed ? it->handed->load(std::memory_order_acquire) : 0;
  auto sent = handed != 0 ? TimePoint(TimePoint::duration(handed)) : it->sent;
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(in.at - sent, TimePoint::duration::zero()));
  outstanding.erase(it);
  // The count is ignored: addresses from a pong start no round here.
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
  // Runs only when a path changes to open, so the metrics count openings and not pongs.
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
  // Comes last, once the new sample, the open flag and the pong count are in place.
  reselect(in.at);
}

}  // namespace yw::peer
