/*
 * Runs the path layer's actor: a loop on one strand that takes one ready event source per pass,
 * handles it, and sleeps when none is ready. Most events lead to a network report, which runs as a
 * separate task and hands its result back through watchables the loop compares by epoch. An atomic
 * flag keeps report runs from overlapping, and one slot holds the reason for a follow-up run.
 * Results, interface state and the port mapping are merged into the direct addresses, which are
 * then published with the home relay. State reached through the actor accessor belongs to the
 * strand once the loop has started.
 */
#include "peer/paths/path_layer_impl.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "core/on_strand.hpp"
#include "core/select.hpp"
#include "netmon/udp_socket.hpp"
#include "peer/netreport/report.hpp"

namespace yw::peer {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kDirectAddrsTarget = "yw_peer::events::direct_addrs";
constexpr std::string_view kLinkTarget = "yw_peer::events::link_change";
}  // namespace

// True before the actor starts as well, so setup code may use actor state without a strand. The
// acquire load pairs with the release store in actor_starts(), which makes the strand readable
// once the flag is seen.
bool PathLayer::Impl::on_actor() const {
  return !actor_started_.load(std::memory_order_acquire) || running_on(*actor_strand_);
}

// The assert is gone in NDEBUG builds, so callers themselves must keep to the strand.
PathLayer::Impl::ActorState& PathLayer::Impl::actor() {
  assert(on_actor());
  return actor_;
}

// The strand is stored before the flag: in the other order on_actor() on another thread could read
// a half-written executor.
void PathLayer::Impl::actor_starts(asio::any_io_executor strand) {
  actor_strand_ = std::move(strand);
  actor_started_.store(true, std::memory_order_release);
}

// Recomputes the whole list from current inputs instead of patching the old one. Passing no report
// computes the list without report data. When the typed list's set() returns false, the metric,
// the log line and the publication are skipped.
void PathLayer::Impl::update_direct_addrs(const std::optional<ReportSummary>& report) {
  assert(on_actor());  // so one update at a time
  DirectAddrInputs in;
  if (port_mapper) in.portmapped = port_mapper->external().get();
  in.report = report;
  in.ip_bind_addrs = ip_bind_addrs;
  in.ip_local_addrs = transports->ip_local_addrs();
  in.interfaces = interface_state();
  in.configured = configured;
  auto now = compute_direct_addrs(in);
  std::vector<netmon::SocketAddr> plain;
  for (auto& d : now) plain.push_back(d.addr);
  direct.set(plain);
  if (!direct_typed.set(now)) return;
  metrics.path_layer->update_direct_addrs.inc();
  log::debug(kDirectAddrsTarget, "direct addresses", {{"addrs", direct_addrs_text(now)}});
  publish_endpoint_data();
}

// Publishes the list last stored in direct_typed without recomputing it, so a caller with new
// inputs goes through update_direct_addrs() first. The feed is actor state, which ties this call
// to the strand after the start.
void PathLayer::Impl::publish_endpoint_data() {
  auto home = home_relay();
  auto now = direct_typed.get();
  EndpointAddress next{id, {}};
  for (auto& d : now) next.addrs.emplace_back(d.addr);
  if (home) next.addrs.emplace_back(*home);
  addr.set(next);
  // Only a change of the endpoint's data reaches the services.
  std::vector<netmon::SocketAddr> plain;
  for (auto& d : now) plain.push_back(d.addr);
  actor().feed->set(std::move(plain), home);
}

// Draws a new period on each call. If the draw is 23 s, a call with the delay makes the next
// report due at now + 23 s; without it the report is due now, and the loop's tick then moves the
// deadline on by those 23 s.
void PathLayer::Impl::schedule_periodic_net_report(bool initial_delay) {
  auto& a = actor();
  a.report_period = draw_report_period(a.random);
  auto secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(a.report_period).count());
  if (initial_delay) {
    log::debug(kPathLayerTarget, "scheduling periodic_stun to run in " + secs + "s");
    a.next_report = clock->now() + std::chrono::duration_cast<ActorClock::TimePoint::duration>(a.report_period);
  } else {
    log::debug(kPathLayerTarget, "scheduling periodic_stun to run immediately and in " + secs + "s");
    a.next_report = clock->now();
  }
  // A sleeping loop has fixed its deadline already; the kick wakes it to pick up the new one.
  kick.modify([](std::uint64_t& n) { ++n; });
}

IfStateDetails PathLayer::Impl::if_details() const {
  auto state = interface_state();
  return IfStateDetails{state.have_v4, state.have_v6};
}

// With no relays there is nothing to run: the addresses are refreshed at once from local inputs
// and the timer is set anew. Otherwise the caller that flips report_running from false to true
// starts the run.
void PathLayer::Impl::trigger_net_report(NetReportReason reason) {
  auto details = if_details();
  if (relay_map.empty()) {
    update_direct_addrs(std::nullopt);
    schedule_periodic_net_report(true);
    return;
  }
  bool expected = false;
  if (report_running.compare_exchange_strong(expected, true)) {
    run_net_report(reason, details);
  } else {
    // One slot, newest reason wins: three triggers during a run lead to a single follow-up.
    actor().queued_reason = reason;
  }
}

void PathLayer::Impl::start_queued_net_report(IfStateDetails details) {
  bool expected = false;
  // A new trigger may have claimed the flag since the last run ended. The queued reason then stays
  // in its slot until that newer run is done.
  if (!report_running.compare_exchange_strong(expected, true)) return;
  auto& queued = actor().queued_reason;
  if (!queued) {
    // The claim must be given back, or later triggers would queue behind a run that does not
    // exist.
    report_running.store(false);
    return;
  }
  // Emptied before the run starts, so one queued reason gives one run.
  auto reason = *std::exchange(queued, std::nullopt);
  run_net_report(reason, details);
}

// Precondition: the caller has set report_running. Both early returns clear it here; otherwise the
// spawned task clears it when it ends.
void PathLayer::Impl::run_net_report(NetReportReason reason, IfStateDetails details) {
  assert(on_actor());
  log::debug(kPathLayerTarget, "starting direct addr update (" + std::string(reason_name(reason)) + ")");
  if (closing.is_cancelled()) {
    log::debug(kPathLayerTarget, "skipping net_report, socket is shutting down");
    if (port_mapper) port_mapper->deactivate();
    report_running.store(false);
    return;
  }
  if (relay_map.empty()) {
    log::debug(kPathLayerTarget, "skipping net_report, empty RelayMap");
    // The loop sees this change as a network report without a value and recomputes the direct
    // addresses without report data.
    net_report.modify([](std::optional<ReportSummary>& r) { r.reset(); });
    report_running.store(false);
    return;
  }
  metrics.net_report->portmap_attempts.inc();
  if (port_mapper) port_mapper->procure();
  log::trace(kPathLayerTarget, "requesting net_report report");
  // The locked pointer keeps the path layer alive while the task runs; the task returns at once if
  // it is null.
  runtime->spawn(run_report_task(self.lock(), reason, details, closing.child()), "net report");
}

// Uses no actor() state, just atomics, watchables and the reporter, so it need not run on the
// strand.
Task<void> PathLayer::Impl::run_report_task(std::shared_ptr<PathLayer> keep, NetReportReason reason, IfStateDetails details,
                                         CancelToken cancel) {
  if (!keep) co_return;
  Impl& m = *keep->impl_;
  auto limit = m.clock->now() + std::chrono::seconds(10);
  m.metrics.net_report->reports.inc();
  if (is_full_report(reason)) m.metrics.net_report->reports_full.inc();
  // The first to finish decides and the operator cancels the other two; the index follows the
  // order written: 0 report, 1 the ten-second limit, 2 cancellation. In cases 1 and 2 the previous
  // report stays in place.
  auto outcome =
      co_await (m.reporter(details, is_full_report(reason), cancel) || m.clock->sleep_until(limit) || cancelled(cancel));
  if (outcome.index() == 0) {
    auto report = std::get<0>(std::move(outcome));
    m.net_report.modify([&report](std::optional<ReportSummary>& r) { r = std::move(report); });
  } else if (outcome.index() == 1) {
    log::warn(kPathLayerTarget, "net_report report timed out");
  } else {
    log::trace(kPathLayerTarget, "net_report cancelled");
  }
  log::debug(kPathLayerTarget, "direct addr update done (" + std::string(reason_name(reason)) + ")");
  // The flag is cleared before report_done changes. The other way round, the loop could wake, fail
  // to claim the flag and leave the queued reason waiting.
  m.report_running.store(false);
  m.report_done.modify([](std::uint64_t& n) { ++n; });
}

// The home relay stands in for a missing preferred relay in this by-value copy alone; the stored
// report keeps what the reporter returned. Relays hear nothing when there is no report, but the
// addresses are recomputed either way.
void PathLayer::Impl::handle_net_report(std::optional<ReportSummary> report) {
  if (report) {
    if (!report->preferred_relay) report->preferred_relay = home_relay();
    for (auto& r : relays) r->send_command(relay::NetReport{report->preferred_relay});
  }
  update_direct_addrs(report);
}

void PathLayer::Impl::handle_network_change(bool is_major) {
  log::debug(kPathLayerTarget, "link change detected", {{"is_major", is_major ? "true" : "false"}});
  NetReportReason reason = NetReportReason::kLinkChangeMinor;
  if (is_major) {
    // A failed rebind is logged and the remaining steps still run.
    if (auto r = transports->rebind(); !r) log::warn(kPathLayerTarget, "failed to rebind transports: " + r.error().message);
    // Read after the rebind because the bound address may have changed; a socket that cannot tell
    // its address keeps the last known one.
    for (auto& t : transports->v4()) t->local_addr.set(t->socket->local_addr().value_or(t->local_addr.get()));
    for (auto& t : transports->v6()) t->local_addr.set(t->socket->local_addr().value_or(t->local_addr.get()));
    for (auto& r : relays) r->send_command(relay::LinkChanged{});
    reason = NetReportReason::kLinkChangeMajor;
  }
  trigger_net_report(reason);
  auto& no_route = actor().no_route;
  // Without a usable route the refresh of local addresses is put off. A wait already under way
  // keeps its start and deadline, and its major flag sticks: a major change followed by a minor
  // one still counts as major.
  if (has_usable_route(interface_state())) {
    no_route.reset();
    refresh_local_addrs(is_major);
  } else if (no_route) {
    no_route->is_major |= is_major;
  } else {
    no_route = NoRouteWait::start(clock->now(), is_major);
  }
}

Task<void> PathLayer::Impl::handle_actor_message(ActorMessage message) {
  switch (message) {
    case ActorMessage::kNetworkChange: (void)co_await monitor->network_change(); break;
    case ActorMessage::kRelayMapChange: trigger_net_report(NetReportReason::kRelayMapChange); break;
    // Reuses the last report, so this message starts no network traffic of its own.
    case ActorMessage::kDirectAddrRefresh: update_direct_addrs(net_report.get()); break;
  }
}

namespace {

// The path layer actor's sources.
enum class Source {
  kShutdown,
  kMessage,     // the inbox
  kReStun,      // the periodic network report is due
  kLocalAddrs,  // the transports' local addresses
  kNetReport,   // a network report came in
  kReportDone,  // a report run ended: a queued one may start
  kPortmap,     // the port mapping's external address
  kLinkChange,  // the interface state
  kNoRoute,     // the wait for a default route is due
  // End marker; ready() answers false for it.
  kCount
};

}  // namespace

// The loop's view of its sources: what it saw of each, whether one is ready, and its handling.
struct PathLayer::Impl::ActorLoop {
  Impl& m;
  CancelToken token;
  Watchable<netmon::interfaces::State> interfaces;
  netmon::interfaces::State last_state{};
  // The *_seen fields hold the epoch handled last. A source is ready while its current epoch
  // differs, so several changes between two passes merge into one event.
  std::uint64_t state_seen = 0;
  Watchable<std::optional<netmon::SocketAddr>> external;
  std::uint64_t external_seen;
  std::uint64_t report_seen;
  std::uint64_t done_seen;
  std::vector<Watchable<std::vector<transports::Addr>>> others;
  std::vector<transports::Addr> last_local;
  ActorClock::TimePoint now{};

  ActorLoop(Impl& impl, CancelToken t)
      : m(impl), token(std::move(t)), interfaces(m.monitor->watch()),
        external(m.port_mapper ? m.port_mapper->external() : m.no_external), external_seen(external.epoch()),
        report_seen(m.net_report.epoch()), done_seen(m.report_done.epoch()), last_local(m.transports->local_addrs()) {
    std::tie(last_state, state_seen) = interfaces.get_with_epoch();
    for (auto& t : m.transports->others()) others.push_back(t->local_addrs());
  }

  // Has no side effects. Both timers are judged by `now`, set once per pass.
  bool ready(Source source) {
    switch (source) {
      case Source::kShutdown: return token.is_cancelled();
      case Source::kMessage: {
        std::lock_guard hold(m.inbox_lock);
        return !m.inbox.empty();
      }
      case Source::kReStun: return now >= m.actor().next_report;
      case Source::kLocalAddrs: return m.transports->local_addrs() != last_local;
      case Source::kNetReport: return m.net_report.epoch() != report_seen;
      case Source::kReportDone: return m.report_done.epoch() != done_seen;
      case Source::kPortmap: return external.epoch() != external_seen;
      case Source::kLinkChange: return interfaces.epoch() != state_seen;
      case Source::kNoRoute: return m.actor().no_route && now >= m.actor().no_route->deadline;
      case Source::kCount: break;
    }
    return false;
  }

  Task<void> handle(Source source) {
    switch (source) {
      case Source::kShutdown: log::debug(kPathLayerTarget, "tick: shutting down"); break;
      case Source::kMessage: co_await take_message(); break;
      // Counted from the old deadline: due at 100 s with a period of 25 s but handled at 160 s,
      // the next deadlines are 125 and 150, both already past, then 175, unless a reschedule comes
      // first.
      case Source::kReStun:
        log::trace(kPathLayerTarget, "tick: re_stun " + transports::instant_text(now));
        m.metrics.path_layer->actor_tick_re_stun.inc();
        // Ticks missed while busy come back to back, one per pass.
        m.actor().next_report += std::chrono::duration_cast<ActorClock::TimePoint::duration>(m.actor().report_period);
        m.trigger_net_report(NetReportReason::kPeriodic);
        break;
      case Source::kLocalAddrs:
        // Stored even when empty, or the source would stay ready and the loop would spin.
        last_local = m.transports->local_addrs();
        if (!last_local.empty()) {
          log::trace(kPathLayerTarget, "local addrs", {{"addrs", transports::to_string(last_local)}});
          m.publish_endpoint_data();
        }
        break;
      case Source::kNetReport: {
        auto [report, epoch] = m.net_report.get_with_epoch();
        report_seen = epoch;
        m.handle_net_report(report);
        // Counts the next period from this result, replacing the deadline set by the tick.
        m.schedule_periodic_net_report(true);
        break;
      }
      case Source::kReportDone:
        done_seen = m.report_done.epoch();
        m.start_queued_net_report(m.if_details());
        break;
      case Source::kPortmap: {
        auto [value, epoch] = external.get_with_epoch();
        external_seen = epoch;
        log::trace(kPathLayerTarget, "tick: portmap changed");
        m.metrics.path_layer->actor_tick_portmap_changed.inc();
        if (value) m.metrics.net_report->portmap_external_address_updated.inc();
        log::debug(kPathLayerTarget, "external address updated: " + (value ? value->to_string() : std::string("None")));
        m.trigger_net_report(NetReportReason::kPortmapUpdated);
        break;
      }
      case Source::kLinkChange: {
        // Value and epoch are read together, so a change arriving in between is not marked as
        // seen.
        auto [state, epoch] = interfaces.get_with_epoch();
        state_seen = epoch;
        // Compared before last_state is overwritten below.
        bool is_major = state.differs_from(last_state);
        log::debug(kLinkTarget, "link change", {{"state", state.debug()}, {"is_major", is_major ? "true" : "false"}});
        last_state = state;
        m.metrics.path_layer->actor_link_change.inc();
        m.handle_network_change(is_major);
        break;
      }
      case Source::kNoRoute: retry_no_route(); break;
      case Source::kCount: break;
    }
  }

  // Relies on ready() having just seen a non-empty inbox, since front() on an empty one is
  // undefined. The lock ends before the first suspension.
  Task<void> take_message() {
    ActorMessage message;
    {
      std::lock_guard hold(m.inbox_lock);
      message = m.inbox.front();
      m.inbox.pop_front();
    }
    m.inbox_taken.modify([](std::uint64_t& n) { ++n; });
    log::trace(kPathLayerTarget, "tick: msg", {{"msg", std::string(peer::message_name(message))}});
    m.metrics.path_layer->actor_tick_msg.inc();
    if (token.is_cancelled()) co_return;  // dropped unhandled
    // Raced against the token so that a slow handler cannot hold up shutdown.
    co_await (m.handle_actor_message(message) || cancelled(token));
  }

  void retry_no_route() {
    auto& no_route = m.actor().no_route;
    auto state = m.interface_state();
    // Read before check() so that the log shows the interval just waited.
    auto waited = no_route->interval;
    if (no_route->check(now, has_usable_route(state))) {
      // Copied out first, as the reset destroys it.
      bool major = no_route->is_major;
      no_route.reset();
      m.refresh_local_addrs(major);
    } else {
      log::trace(kPathLayerTarget, "no default route yet, retrying",
                 {{"interval", std::to_string(waited.count()) + "ms"},
                  {"elapsed", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - no_route->started_at).count()) + "ms"}});
    }
  }

  // Nothing ready: sleeps until a source changes, a timer is due or the token fires.
  Task<void> sleep(std::uint64_t kick_seen) {
    // Any watched change bumps kick, so the final wait needs just one watchable. The inbox has no
    // watch here: a poster has to bump kick to end the sleep.
    ChangeWakeups wakeups([k = m.kick]() mutable { k.modify([](std::uint64_t& n) { ++n; }); });
    wakeups.watch(m.net_report, report_seen);
    wakeups.watch(m.report_done, done_seen);
    wakeups.watch(external, external_seen);
    wakeups.watch(interfaces, state_seen);
    for (auto* list : {&m.transports->v4(), &m.transports->v6()})
      for (auto& t : *list) wakeups.watch(t->local_addr, t->local_addr.epoch());
    // Transport addresses are watched from their current epoch, so a change made before this point
    // would go unnoticed; the comparison with last_local below catches it.
    for (auto& w : others) wakeups.watch(w, w.epoch());
    if (wakeups.changed() || m.transports->local_addrs() != last_local) co_return;
    auto& a = m.actor();
    auto deadline = a.next_report;
    if (a.no_route) deadline = std::min(deadline, a.no_route->deadline);
    // Returns at once if kick has moved since the pass began, which covers changes made while the
    // sources were being checked.
    co_await (changed(m.kick, kick_seen) || m.clock->sleep_until(deadline) || cancelled(token));
  }
};

Task<void> PathLayer::Impl::run_actor(CancelToken token) {
  // Must come first: from here on on_actor() tests for this strand.
  actor_starts(co_await asio::this_coro::executor);
  ActorLoop loop(*this, std::move(token));
  publish_endpoint_data();
  for (;;) {
    // Checked ahead of the selection, so shutdown wins over other ready sources.
    if (loop.token.is_cancelled()) break;
    metrics.path_layer->actor_tick_main.inc();
    // Read before the sources are polled; read later, a kick arriving during the poll would be
    // lost and the loop could sleep through it.
    std::uint64_t kick_seen = kick.epoch();
    loop.now = clock->now();
    auto source = select_fair<Source>(actor().random, [&loop](Source s) { return loop.ready(s); });
    if (source) co_await loop.handle(*source);
    else co_await loop.sleep(kick_seen);
  }
  remotes->shutdown();
}

}  // namespace yw::peer
