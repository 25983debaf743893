/*
 * Keeps an endpoint's published addresses current while interfaces, port mappings and relays
 * change. run_actor is the loop at the centre: each pass handles at most one ready source, and
 * when none is ready it sleeps on kick, a deadline or the cancel token. Events lead to
 * trigger_net_report, which lets one report run at a time and remembers one more reason. The
 * report task runs detached and answers through two watched values, net_report and report_done,
 * which the loop picks up later. Results flow on through update_direct_addrs to
 * publish_endpoint_data.
 */
#include "peer/socket/socket_impl.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "netmon/udp_socket.hpp"
#include "peer/netreport/report.hpp"

namespace yw::peer {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kDirectAddrsTarget = "yw_peer::events::direct_addrs";
constexpr std::string_view kLinkTarget = "yw_peer::events::link_change";
}  // namespace

// Rebuilds the whole address set from current inputs instead of patching the old one, so it can be
// called at any time; without a report the other inputs still count.
void Socket::Impl::update_direct_addrs(const std::optional<ReportSummary>& report) {
  std::lock_guard hold(direct_lock);
  DirectAddrInputs in;
  if (port_mapper) in.portmapped = port_mapper->external().get();
  in.report = report;
  in.ip_bind_addrs = ip_bind_addrs;
  in.ip_local_addrs = transports->ip_local_addrs();
  in.interfaces = interface_state();
  {
    // configured_lock is taken while direct_lock is held. Code that needs both must keep this
    // order, or two threads can block each other.
    std::lock_guard c(configured_lock);
    in.configured = configured;
  }
  auto now = compute_direct_addrs(in);
  direct_updated_at = clock->now();
  std::vector<netmon::SocketAddr> plain;
  for (auto& d : now) plain.push_back(d.addr);
  // The plain list is set on each call, while the typed list decides whether to go on: an
  // unchanged set ends here with no metric, log line or publishing.
  direct.set(plain);
  if (!direct_typed.set(now)) return;
  metrics.socket->update_direct_addrs.inc();
  log::debug(kDirectAddrsTarget, "direct addresses", {{"addrs", direct_addrs_text(now)}});
  publish_endpoint_data();
}

// Direct addresses come first and the home relay, if there is one, last. It reads the stored typed
// list, so a caller with new addresses must set direct_typed beforehand.
void Socket::Impl::publish_endpoint_data() {
  auto home = home_relay();
  auto now = direct_typed.get();
  EndpointAddress next{id, {}};
  for (auto& d : now) next.addrs.emplace_back(d.addr);
  if (home) next.addrs.emplace_back(*home);
  addr.set(next);
  // Only a change of the endpoint's data reaches the services.
  std::vector<netmon::SocketAddr> plain;
  for (auto& d : now) plain.push_back(d.addr);
  feed->set(std::move(plain), home);
}

// Draws a new period each time and sets the next due time. With a drawn period of 25 s, true makes
// the report due 25 s from now; false makes it due now, and the loop's periodic tick then adds the
// 25 s.
void Socket::Impl::schedule_periodic_net_report(bool initial_delay) {
  report_period = draw_report_period(actor_random);
  auto secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(report_period).count());
  if (initial_delay) {
    log::debug(kSocketTarget, "scheduling periodic_stun to run in " + secs + "s");
    next_report = clock->now() + std::chrono::duration_cast<ActorClock::TimePoint::duration>(report_period);
  } else {
    log::debug(kSocketTarget, "scheduling periodic_stun to run immediately and in " + secs + "s");
    next_report = clock->now();
  }
  // A sleeping actor has already computed its deadline from the old next_report. Bumping kick
  // wakes it so that it computes a new one.
  kick.modify([](std::uint64_t& n) { ++n; });
}

IfStateDetails Socket::Impl::if_details() const {
  auto state = interface_state();
  return IfStateDetails{state.have_v4, state.have_v6};
}

void Socket::Impl::trigger_net_report(NetReportReason reason) {
  auto details = if_details();
  // With no relays there is nothing to probe, so the addresses are refreshed from local knowledge
  // alone and the timer is set again here, as no report will arrive to do it.
  if (relay_map.empty()) {
    update_direct_addrs(std::nullopt);
    schedule_periodic_net_report(true);
    return;
  }
  bool expected = false;
  // The exchange from false to true claims the single report slot. Whoever claims it must see that
  // report_running becomes false again on each way out.
  if (report_running.compare_exchange_strong(expected, true)) {
    run_net_report(reason, details);
  } else {
    // There is room for one waiting reason, and the latest wins: if a periodic and then a port
    // mapping trigger arrive during a report, only the port mapping one runs afterwards.
    queued_reason = reason;
  }
}

// Called when a report has ended. It claims the slot before looking at the queue and gives it back
// when nothing waits.
void Socket::Impl::start_queued_net_report(IfStateDetails details) {
  bool expected = false;
  if (!report_running.compare_exchange_strong(expected, true)) return;
  if (!queued_reason) {
    report_running.store(false);
    return;
  }
  auto reason = *std::exchange(queued_reason, std::nullopt);
  run_net_report(reason, details);
}

// Expects report_running to be claimed by the caller. The early returns release it themselves;
// otherwise the spawned task does so when it ends.
void Socket::Impl::run_net_report(NetReportReason reason, IfStateDetails details) {
  log::debug(kSocketTarget, "starting direct addr update (" + std::string(reason_name(reason)) + ")");
  if (closing.is_cancelled()) {
    log::debug(kSocketTarget, "skipping net_report, socket is shutting down");
    if (port_mapper) port_mapper->deactivate();
    report_running.store(false);
    return;
  }
  if (relay_map.empty()) {
    log::debug(kSocketTarget, "skipping net_report, empty RelayMap");
    // Clearing the value still counts as a change of net_report, so the actor handles the empty
    // result and schedules the next round.
    net_report.modify([](std::optional<ReportSummary>& r) { r.reset(); });
    report_running.store(false);
    return;
  }
  metrics.net_report->portmap_attempts.inc();
  if (port_mapper) port_mapper->procure();
  log::trace(kSocketTarget, "requesting net_report report");
  // The task gets a shared pointer, which keeps the socket alive while the report is pending, and
  // a child of closing, so that shutdown ends the wait.
  runtime->spawn(run_report_task(self.lock(), reason, details, closing.child()), "net report");
}

Task<void> Socket::Impl::run_report_task(std::shared_ptr<Socket> keep, NetReportReason reason, IfStateDetails details,
                                         CancelToken cancel) {
  // The weak pointer could no longer be locked, so the socket is going away and its state must not
  // be touched.
  if (!keep) co_return;
  Impl& m = *keep->impl_;
  auto limit = m.clock->now() + std::chrono::seconds(10);
  m.metrics.net_report->reports.inc();
  if (is_full_report(reason)) m.metrics.net_report->reports_full.inc();
  // The first of the three to finish wins and the others are cancelled. The index tells which: 0
  // is a report, 1 the ten second limit, 2 cancellation. Only index 0 changes net_report, so after
  // a timeout the previous report stays in place.
  auto outcome =
      co_await (m.reporter(details, is_full_report(reason), cancel) || m.clock->sleep_until(limit) || cancelled(cancel));
  if (outcome.index() == 0) {
    auto report = std::get<0>(std::move(outcome));
    m.net_report.modify([&report](std::optional<ReportSummary>& r) { r = std::move(report); });
  } else if (outcome.index() == 1) {
    log::warn(kSocketTarget, "net_report report timed out");
  } else {
    log::trace(kSocketTarget, "net_report cancelled");
  }
  log::debug(kSocketTarget, "direct addr update done (" + std::string(reason_name(reason)) + ")");
  // The slot is freed before report_done is bumped. In the other order the actor could wake, find
  // the slot still taken and leave the queued reason waiting.
  m.report_running.store(false);
  m.report_done.modify([](std::uint64_t& n) { ++n; });
}

// Works on its own copy: the home relay filled in for a missing preference goes to the relay
// actors but not back into net_report.
void Socket::Impl::handle_net_report(std::optional<ReportSummary> report) {
  if (report) {
    ipv6_reported.store(report->udp_v6);
    if (!report->preferred_relay) report->preferred_relay = home_relay();
    for (auto& r : relays) r->send_command(relay::NetReport{report->preferred_relay});
  }
  update_direct_addrs(report);
}

void Socket::Impl::handle_network_change(bool is_major) {
  log::debug(kSocketTarget, "link change detected", {{"is_major", is_major ? "true" : "false"}});
  NetReportReason reason = NetReportReason::kLinkChangeMinor;
  if (is_major) {
    // A failed rebind is only logged, and the steps below still run. A socket that cannot tell its
    // address keeps the last known one through value_or.
    if (auto r = transports->rebind(); !r) log::warn(kSocketTarget, "failed to rebind transports: " + r.error().message);
    for (auto& t : transports->v4()) t->local_addr.set(t->socket->local_addr().value_or(t->local_addr.get()));
    for (auto& t : transports->v6()) t->local_addr.set(t->socket->local_addr().value_or(t->local_addr.get()));
    for (auto& r : relays) r->send_command(relay::LinkChanged{});
    reason = NetReportReason::kLinkChangeMajor;
  }
  trigger_net_report(reason);
  // Local addresses are refreshed only once a route is usable. Until then no_route holds the wait,
  // and is_major is merged with OR, so a major change followed by a minor one is still refreshed
  // as major.
  if (has_usable_route(interface_state())) {
    no_route.reset();
    refresh_local_addrs(is_major);
  } else if (no_route) {
    no_route->is_major |= is_major;
  } else {
    no_route = NoRouteWait::start(clock->now(), is_major);
  }
}

Task<void> Socket::Impl::handle_actor_message(ActorMessage message) {
  switch (message) {
    case ActorMessage::kNetworkChange: (void)co_await monitor->network_change(); break;
    case ActorMessage::kRelayMapChange: trigger_net_report(NetReportReason::kRelayMapChange); break;
    case ActorMessage::kDirectAddrRefresh: update_direct_addrs(net_report.get()); break;
  }
}

// Runs until the token fires. The epochs read at the start are baselines: a value set before them
// does not count as a change, only what comes later does.
Task<void> Socket::Impl::run_actor(CancelToken token) {
  auto interfaces = monitor->watch();
  auto [last_state, state_seen] = interfaces.get_with_epoch();
  Watchable<std::optional<netmon::SocketAddr>> external = port_mapper ? port_mapper->external() : no_external;
  std::uint64_t external_seen = external.epoch();
  std::uint64_t report_seen = net_report.epoch();
  std::uint64_t done_seen = report_done.epoch();
  std::vector<Watchable<std::vector<transports::Addr>>> others;
  for (auto& t : transports->others()) others.push_back(t->local_addrs());
  auto local_now = [this] { return transports->local_addrs(); };
  auto last_local = local_now();
  publish_endpoint_data();

  constexpr int kSources = 10;
  std::uniform_int_distribution<int> pick(0, kSources - 1);
  for (;;) {
    if (token.is_cancelled()) break;
    metrics.socket->actor_tick_main.inc();
    // Read before any source is checked. If something bumps kick between a check and the sleep
    // below, its epoch already differs from kick_seen and the sleep returns at once.
    std::uint64_t kick_seen = kick.epoch();
    auto now = clock->now();
    bool handled = false;
    // A random starting point keeps a busy source from starving the rest. With first = 7 the order
    // is 7, 8, 9, 0 and so on to 6, and the pass stops at the first source that had work.
    int first = pick(actor_random);
    for (int k = 0; k < kSources && !handled; ++k) {
      switch ((first + k) % kSources) {
        case 0:
          if (token.is_cancelled()) {
            log::debug(kSocketTarget, "tick: shutting down");
            handled = true;
          }
          break;
        case 1: {
          std::optional<ActorMessage> message;
          {
            // The lock covers only the pop. It must be released before the co_await below, which
            // may suspend for a long time.
            std::lock_guard hold(inbox_lock);
            if (!inbox.empty()) {
              message = inbox.front();
              inbox.pop_front();
            }
          }
          if (!message) break;
          inbox_taken.modify([](std::uint64_t& n) { ++n; });
          handled = true;
          log::trace(kSocketTarget, "tick: msg", {{"msg", std::string(peer::message_name(*message))}});
          metrics.socket->actor_tick_msg.inc();
          if (token.is_cancelled()) break;  // dropped unhandled
          co_await (handle_actor_message(*message) || cancelled(token));
          break;
        }
        case 2:
          if (now < next_report) break;
          handled = true;
          log::trace(kSocketTarget, "tick: re_stun " + transports::instant_text(now));
          metrics.socket->actor_tick_re_stun.inc();
          // Ticks missed while busy come back to back, one per pass.
          next_report += std::chrono::duration_cast<ActorClock::TimePoint::duration>(report_period);
          trigger_net_report(NetReportReason::kPeriodic);
          break;
        case 3: {
          auto addrs = local_now();
          if (addrs == last_local) break;
          handled = true;
          // Remembered even when empty, so an address list that vanishes is noticed once, but an
          // empty list is not published.
          last_local = addrs;
          if (!addrs.empty()) {
            log::trace(kSocketTarget, "local addrs", {{"addrs", transports::to_string(addrs)}});
            publish_endpoint_data();
          }
          break;
        }
        case 4: {
          auto [report, epoch] = net_report.get_with_epoch();
          if (epoch == report_seen) break;
          handled = true;
          report_seen = epoch;
          handle_net_report(report);
          // Any change of net_report starts a new full period, so the periodic report counts from
          // the last result and not from the last tick.
          schedule_periodic_net_report(true);
          break;
        }
        case 5: {
          auto epoch = report_done.epoch();
          if (epoch == done_seen) break;
          handled = true;
          done_seen = epoch;
          start_queued_net_report(if_details());
          break;
        }
        case 6: {
          auto [value, epoch] = external.get_with_epoch();
          if (epoch == external_seen) break;
          handled = true;
          external_seen = epoch;
          log::trace(kSocketTarget, "tick: portmap changed");
          metrics.socket->actor_tick_portmap_changed.inc();
          if (value) metrics.net_report->portmap_external_address_updated.inc();
          log::debug(kSocketTarget, "external address updated: " + (value ? value->to_string() : std::string("None")));
          trigger_net_report(NetReportReason::kPortmapUpdated);
          break;
        }
        case 7: {
          auto [state, epoch] = interfaces.get_with_epoch();
          if (epoch == state_seen) break;
          handled = true;
          state_seen = epoch;
          // Compared with the last state this loop handled, so several quick changes between two
          // passes are judged as one step.
          bool is_major = state.differs_from(last_state);
          log::debug(kLinkTarget, "link change", {{"state", state.debug()}, {"is_major", is_major ? "true" : "false"}});
          last_state = state;
          metrics.socket->actor_link_change.inc();
          handle_network_change(is_major);
          break;
        }
        case 8: break;  // the remote map cleans up its stopped actors itself
        case 9: {
          if (!no_route || now < no_route->deadline) break;
          handled = true;
          auto state = interface_state();
          // Read before check() so that the log line below shows the wait that has just ended.
          auto waited = no_route->interval;
          if (no_route->check(now, has_usable_route(state))) {
            bool major = no_route->is_major;
            no_route.reset();
            refresh_local_addrs(major);
          } else {
            log::trace(kSocketTarget, "no default route yet, retrying",
                       {{"interval", std::to_string(waited.count()) + "ms"},
                        {"elapsed", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - no_route->started_at).count()) + "ms"}});
          }
          break;
        }
      }
    }
    // Go round again without sleeping, since other sources may be ready too; the token is tested
    // first at the top.
    if (handled) continue;

    // Nothing ready: sleep until a source changes, a timer is due or the token fires.
    std::vector<std::pair<std::function<bool(std::uint64_t)>, std::uint64_t>> armed;
    bool ready = false;
    auto raise = [k = kick]() mutable { k.modify([](std::uint64_t& n) { ++n; }); };
    // Asks a watched value to bump kick once it moves past the epoch already seen. A ticket of 0
    // means there is nothing to wait for, so the sleep is skipped. The stored cancel function
    // refers to w, which must therefore outlive this pass.
    auto arm = [&](auto& w, std::uint64_t seen) {
      auto ticket = w.notify_after(seen, raise);
      if (ticket == 0) ready = true;
      else armed.emplace_back([&w](std::uint64_t t) { return w.cancel_notify(t); }, ticket);
    };
    arm(net_report, report_seen);
    arm(report_done, done_seen);
    arm(external, external_seen);
    arm(interfaces, state_seen);
    for (auto* list : {&transports->v4(), &transports->v6()})
      for (auto& t : *list) arm(t->local_addr, t->local_addr.epoch());
    for (auto& w : others) arm(w, w.epoch());
    // The local addresses were armed with their current epochs, so a change just before arming
    // would ring nothing. Comparing the values once more closes that gap.
    if (!ready && transports->local_addrs() != last_local) ready = true;
    if (!ready) {
      auto deadline = next_report;
      if (no_route) deadline = std::min(deadline, no_route->deadline);
      // The inbox is not armed above, so a new message ends this sleep early only if its sender
      // bumps kick.
      co_await (changed(kick, kick_seen) || clock->sleep_until(deadline) || cancelled(token));
    }
    // Runs on both paths, slept or not; otherwise each pass would leave its notifications behind
    // on the watched values.
    for (auto& [cancel, ticket] : armed) cancel(ticket);
  }
  remotes->shutdown();
}

}  // namespace yw::peer
