// One network report run: the discovery phase, the generator's probes, the merge and the
// history step.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/exception_text.hpp"
#include "core/heap_trim.hpp"
#include "core/log.hpp"
#include "core/run_on.hpp"
#include "peer/netreport/qad.hpp"
#include "peer/netreport/reportgen.hpp"
#include "peer/paths/metrics.hpp"

namespace yw::peer::netreport {

namespace asio = boost::asio;

namespace {
// With both address families probed this allows at most 10 probes in one discovery phase.
constexpr std::size_t kMaxQadRelays = 5;
}

// State that outlives a run: at most one kept discovery session per address family, and the strand
// that the client's runs share. The strand is empty until the first run makes it.
struct Client::Qad {
  std::shared_ptr<QadConn> v4, v6;
  std::optional<asio::any_io_executor> strand;
  void clear() {
    for (auto* slot : {&v4, &v6})
      if (*slot) {
        (*slot)->close(1, "finished");
        slot->reset();
      }
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)), qad_(std::make_unique<Qad>()) {
  // A new client counts as having just had a full report, so its first run is not full because of
  // age alone.
  reports_.last_full = now();
}

Client::~Client() {
  if (qad_) qad_->clear();
}

namespace {

// Wakes `wake` on its strand when `value` moves past `seen`; the ticket is dropped with it.
template <class T>
struct WatchWake {
  // Not owned: the watchable must live until disarm has run or this object is gone.
  const Watchable<T>* value = nullptr;
  std::uint64_t ticket = 0;
  void arm(const Watchable<T>& v, std::uint64_t seen, asio::any_io_executor strand, std::weak_ptr<StrandWake> wake) {
    disarm();
    value = &v;
    // The callback may run on whatever thread sets the value, so it does nothing but post to the
    // strand. It holds the wake weakly, so a late callback after the run has ended finds nothing
    // and does no harm.
    ticket = v.notify_after(seen, [strand, wake] {
      asio::post(strand, [wake] {
        if (auto w = wake.lock()) w->notify();
      });
    });
    // Ticket 0 means no callback was registered. The wake is then notified here, so the loop looks
    // at the value again instead of sleeping.
    if (ticket == 0) {
      if (auto w = wake.lock()) w->notify();
    }
  }
  void disarm() {
    if (value && ticket) value->cancel_notify(ticket);
    ticket = 0;
  }
  ~WatchWake() { disarm(); }
};

struct QadOutcome {
  std::optional<QadSuccess> success;
  std::string failure;  // when no success: the log line
};

// Parameters are taken by value because the coroutine is stored in a task set and runs on after
// the spawning loop has moved to the next relay.
Task<QadOutcome> qad_probe_task(bool v4, std::shared_ptr<const RelayConfig> relay, std::shared_ptr<const DnsResolver> dns,
                                std::shared_ptr<QadClient> client, CancelToken token, std::chrono::milliseconds limit) {
  auto [how, result] =
      co_await bounded(run_qad_probe(v4, std::move(relay), std::move(dns), std::move(client), token), Clock::now() + limit, token);
  // A time-out and a cancellation are ruled out first; past these two lines the result is read
  // without a further check that it is there.
  if (how == Bound::kTimedOut) co_return QadOutcome{std::nullopt, "probe timed out"};
  if (how == Bound::kCancelled) co_return QadOutcome{std::nullopt, "probe canceled"};
  if (!*result) co_return QadOutcome{std::nullopt, "probe failed: " + result->error().alternate()};
  co_return QadOutcome{std::move(**result), {}};
}

}  // namespace

// The discovery phase: reuse what the kept sessions saw, else ask the first relays.
Task<std::vector<ProbeReport>> run_qad_probes(Client& client, Client::Qad& kept, const IfStateDetails& if_state,
                                              std::size_t enough_relays, CancelToken token, bool full) {
  std::vector<ProbeReport> out;
  const auto& o = client.options();
  if (!o.qad) co_return out;
  // A full report must measure afresh, so the kept sessions are closed before the reuse step below
  // can find them.
  if (full) kept.clear();
  for (auto [slot, text] : {std::pair{&kept.v4, "QAD v4 conn closed: "}, std::pair{&kept.v6, "QAD v6 conn closed: "}}) {
    if (*slot)
      if (auto reason = (*slot)->close_reason()) {
        log::trace(kTarget, text + *reason, {{"url", (*slot)->relay().str()}});
        slot->reset();
      }
  }
  bool reuse_v4 = false, reuse_v6 = false;
  for (auto [slot, v4] : {std::pair{&kept.v4, true}, std::pair{&kept.v6, false}}) {
    if (!*slot) continue;
    // A kept session without a value yet gives no report, and its family is probed below. The
    // value is a copy, so putting in the current round-trip time leaves the watched one as it was.
    auto seen = (*slot)->watcher().get();
    if (!seen) continue;
    if (auto rtt = (*slot)->rtt()) seen->latency = *rtt;
    out.push_back(v4 ? ProbeReport::qad_ipv4(*seen) : ProbeReport::qad_ipv6(*seen));
    (v4 ? reuse_v4 : reuse_v6) = true;
  }
  // Read as reuse_v4 && (reuse_v6 == have_v6). With IPv4 reused on a machine without IPv6 this
  // returns at once; with IPv6 present but not reused it goes on to probe IPv6.
  if (reuse_v4 && reuse_v6 == if_state.have_v6) co_return out;
  log::trace(kTarget, "spawning QAD probes");
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<StrandWake>(executor);
  TaskSet<QadOutcome> set4(executor, wake), set6(executor, wake);
  // Child tokens let the probes be stopped once there are enough reports without cancelling the
  // caller's token.
  auto token4 = token.child(), token6 = token.child();
  auto relays = o.relay_map.relays();
  const bool want4 = o.qad_ipv4 && !reuse_v4 && if_state.have_v4;
  const bool want6 = o.qad_ipv6 && !reuse_v6 && if_state.have_v6;
  for (std::size_t i = 0; i < relays.size() && i < kMaxQadRelays; ++i) {
    auto relay = std::make_shared<const RelayConfig>(relays[i]);
    if (want4) {
      log::trace(kTarget, "v4 QAD probe starting", {{"relay.url", relay->url.str()}});
      set4.spawn(qad_probe_task(true, relay, o.dns, o.qad, token4.child(), o.timings.probe_limit));
    }
    if (want6) {
      log::trace(kTarget, "v6 QAD probe starting", {{"relay.url", relay->url.str()}});
      set6.spawn(qad_probe_task(false, relay, o.dns, o.qad, token6.child(), o.timings.probe_limit));
    }
  }
  // True until the first probe of that family has finished, successful or not. A family that
  // spawned no probes is not waited for.
  bool waiting4 = !set4.empty(), waiting6 = !set6.empty();
  std::weak_ptr<StrandWake> weak = wake;
  auto ticket = token.on_cancel([executor, weak] {
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) w->notify();
    });
  });
  for (;;) {
    if (set4.empty() && set6.empty()) break;
    // Reused reports count too. With enough_relays at 3, three IPv4 results do not end the phase
    // while no IPv6 probe has finished; one failed IPv6 probe is enough to let it end.
    if (out.size() >= enough_relays && !waiting4 && !waiting6) {
      log::debug(kTarget, "enough probes: " + std::to_string(out.size()));
      token4.cancel();
      token6.cancel();
      break;
    }
    if (token.is_cancelled()) {
      log::trace(kTarget, "qad report cancelled");
      break;
    }
    bool v4 = true;
    auto joined = set4.try_join();
    if (!joined) {
      v4 = false;
      joined = set6.try_join();
    }
    if (!joined) {
      // Reached when neither set has a finished task. Both sets and the cancel callback share this
      // wake, so one wait covers the three.
      co_await wake->wait();
      continue;
    }
    (v4 ? waiting4 : waiting6) = false;
    if (!joined->value) {
      log::warn(kTarget, "probe failed: " + exception_text(joined->failure));
      continue;
    }
    auto& outcome = *joined->value;
    if (!outcome.success) {
      log::debug(kTarget, outcome.failure);
      continue;
    }
    auto probe = v4 ? ProbeReport::qad_ipv4(outcome.success->report) : ProbeReport::qad_ipv6(outcome.success->report);
    log::debug(kTarget, "probe report", {{"r", probe.debug()}});
    out.push_back(std::move(probe));
    // The first successful session of a family is kept for later runs and watched by the current
    // one. Later ones give their report and are closed, so a slot holds a single session.
    auto& slot = v4 ? kept.v4 : kept.v6;
    if (!slot) slot = std::move(outcome.success->conn);
    else outcome.success->conn->close(1, "finished");
  }
  if (ticket) token.forget(ticket);
  co_return out;
}

Task<std::optional<Report>> Client::run(CancelToken cancel, IfStateDetails if_state, bool major_change) {
  // Made on the first run, because the executor is known only inside the coroutine, then kept so
  // that later runs use the same strand.
  if (!qad_->strand) qad_->strand = asio::make_strand(co_await asio::this_coro::executor);
  // Everything of one run, its probes included, runs on the client's strand.
  co_return co_await run_on(*qad_->strand, run_on_strand(std::move(cancel), if_state, major_change));
}

Task<std::optional<Report>> Client::run_on_strand(CancelToken outer, IfStateDetails if_state, bool major_change) {
  auto executor = co_await asio::this_coro::executor;
  const auto start = now();
  // Age counts from the start of the last full run: after 300 s exactly a run is still partial,
  // after 301 s it is full.
  bool full = major_change || reports_.next_full || start - reports_.last_full > std::chrono::seconds(300);
  log::debug(kTarget, "net_report starting", {{"do_full", full ? "true" : "false"}});
  // If the last report saw no UDP in either family and did see a captive portal, its results are
  // poor ground for a partial run.
  if (!full && reports_.last && !reports_.last->udp_v4 && !reports_.last->udp_v6 && reports_.last->captive_portal == true)
    full = true;
  if (full) {
    // Must come before the generator's inputs are built below, which copy reports_.last: a full
    // run hands the generator no earlier report.
    reports_.last.reset();
    reports_.next_full = false;
    reports_.last_full = start;
    if (options_.metrics) options_.metrics->reports_full.inc();
  }
  if (options_.metrics) options_.metrics->reports.inc();

  auto cancel = outer.child();
  // Stops the generator and probes on whichever way the coroutine ends, early returns and
  // exceptions included. Only the child token is cancelled, so the caller's stays usable.
  struct CancelOnExit {
    CancelToken token;
    ~CancelOnExit() { token.cancel(); }
  } cancel_on_exit{cancel};
  const std::size_t relay_count = options_.relay_map.size();
  // Five relays ask for 3 reports, two relays for 2, none for 0.
  const std::size_t enough_relays = std::min<std::size_t>(relay_count, 3);
  Report report;

  auto wake = std::make_shared<StrandWake>(executor);
  std::weak_ptr<StrandWake> weak = wake;
  auto ticket = cancel.on_cancel([executor, weak] {
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) w->notify();
    });
  });
  // Declared after cancel_on_exit and so destroyed before it: the callback is withdrawn before the
  // token is cancelled on the way out.
  struct Forget {
    CancelToken token;
    std::uint64_t ticket;
    ~Forget() {
      if (ticket) token.forget(ticket);
    }
  } forget{cancel, ticket};

  GenInputs in{.executor = executor,
               .last = reports_.last,
               .relay_map = options_.relay_map,
               .enabled = enabled_probes(),
               .captive_portal = options_.captive_portal,
               .if_state = if_state,
               .cancel = cancel.child(),
               .context = ProbeContext{options_.dns, options_.relay_tls, options_.proxy_url, options_.timings}};
  // Spawned before discovery is awaited, so the two overlap. What the generator sends meanwhile
  // stays in its mailbox until the merge loop below reads it.
  auto generator = spawn_actor(std::move(in), wake);

  auto qad_reports = co_await run_qad_probes(*this, *qad_, if_state, enough_relays, cancel.child(), full);
  if (cancel.is_cancelled()) co_return std::nullopt;
  for (const auto& r : qad_reports) report.update(r);

  if (have_enough_reports(if_state, full, relay_count, report)) {
    log::trace(kTarget, "have enough probe reports, aborting further probes");
    generator.abort();
  } else {
    // The kept sessions' changes from here on; the value at opening is not taken again.
    auto seen4 = qad_->v4 ? std::optional(qad_->v4->watcher().epoch()) : std::nullopt;
    auto seen6 = qad_->v6 ? std::optional(qad_->v6->watcher().epoch()) : std::nullopt;
    auto conn4 = qad_->v4, conn6 = qad_->v6;
    // Declared after conn4 and conn6, so these are destroyed first and drop their tickets while
    // the sessions are still held.
    WatchWake<std::optional<QadProbeReport>> watch4, watch6;
    // Handles one event per turn and starts over, so cancellation is checked between events and
    // the loop sleeps only after finding no work.
    for (;;) {
      if (cancel.is_cancelled()) co_return std::nullopt;
      if (conn4 && conn4->watcher().epoch() != *seen4) {
        // Value and epoch are read together, so a change that lands between two separate reads
        // cannot be marked as seen without being merged. The epoch moves on even when the value is
        // empty, or the loop would spin here.
        auto [value, epoch] = conn4->watcher().get_with_epoch();
        seen4 = epoch;
        if (value) {
          log::trace(kTarget, "new report from QAD V4", {{"r", ProbeReport::qad_ipv4(*value).debug()}});
          report.update(ProbeReport::qad_ipv4(*value));
        }
        continue;
      }
      if (conn6 && conn6->watcher().epoch() != *seen6) {
        auto [value, epoch] = conn6->watcher().get_with_epoch();
        seen6 = epoch;
        if (value) {
          log::trace(kTarget, "new report from QAD V6", {{"r", ProbeReport::qad_ipv6(*value).debug()}});
          report.update(ProbeReport::qad_ipv6(*value));
        }
        continue;
      }
      if (auto message = generator.mailbox->try_receive()) {
        if (auto* probe = std::get_if<ProbeReport>(&*message)) {
          report.update(*probe);
          if (have_enough_reports(if_state, full, relay_count, report)) {
            log::trace(kTarget, "have enough probe reports, aborting further probes");
            generator.abort();
            break;
          }
        } else if (auto* failure = std::get_if<ProbeFailure>(&*message)) {
          log::trace(kTarget, "probe failed: " + failure->text);
        } else {
          report.captive_portal = std::get<PortalResult>(*message).verdict;
        }
        continue;
      }
      // Tested only once the mailbox is empty, so messages queued before it closed are still
      // merged.
      if (generator.mailbox->closed) break;
      // Armed with the epoch already handled, so a change since the check above still wakes the
      // loop.
      if (conn4) watch4.arm(conn4->watcher(), *seen4, executor, wake);
      if (conn6) watch6.arm(conn6->watcher(), *seen6, executor, wake);
      co_await wake->wait();
    }
  }
  // Cancellation may have come as the loop ended. A cancelled run must not reach the history,
  // where it would affect the preferred relay.
  if (cancel.is_cancelled()) co_return std::nullopt;
  add_report_history_and_set_preferred_relay(report);
  // Each report's probes build and drop clients, lookups and buffers on whichever threads run
  // them; without relays that answer, that is all the service does while idle, and the freed
  // blocks would stay resident in every thread's arena.
  static std::atomic<std::chrono::steady_clock::rep> last_trim{0};
  (void)trim_heap(last_trim, std::chrono::seconds(60));
  log::debug(kTarget, "net_report generated",
             {{"report", report.debug()}, {"duration", duration_debug(std::chrono::duration_cast<Latency>(now() - start))}});
  co_return report;
}

}  // namespace yw::peer::netreport
