// The report generator: the probes of the plan and the captive-portal check, forwarded to the
// run as they end.
#include "peer/netreport/reportgen.hpp"

#include <boost/asio/detached.hpp>

#include "core/exception_text.hpp"
#include "core/log.hpp"

namespace yw::peer::netreport {

namespace asio = boost::asio;

std::string finished_debug(const ProbeFinished& message) {
  if (const auto* r = std::get_if<ProbeReport>(&message)) return "Ok(" + r->debug() + ")";
  if (const auto* f = std::get_if<ProbeFailure>(&message)) return "Err(" + f->text + ")";
  const auto& p = std::get<PortalResult>(message);
  return std::string("CaptivePortal(") + (p.verdict ? (*p.verdict ? "Some(true)" : "Some(false)") : "None") + ")";
}

// Waits in a loop because a wake does not by itself mean room; the reader_gone test lets abort end
// the wait. The message is queued before the reader is notified, so the reader finds it.
Task<void> Mailbox::send(ProbeFinished message) {
  while (queue.size() >= kCapacity && !reader_gone) co_await writable->wait();
  if (reader_gone) co_return;  // dropped: the run has what it needs
  queue.push_back(std::move(message));
  reader->notify();
}

std::optional<ProbeFinished> Mailbox::try_receive() {
  if (queue.empty()) return std::nullopt;
  auto out = std::move(queue.front());
  queue.pop_front();
  writable->notify();
  return out;
}

void Mailbox::close() {
  // The queue is left as it is: messages sent before the close can still be received, so closed
  // alone does not mean empty.
  closed = true;
  reader->notify();
}

ProbePlan plan_for(const GenInputs& in) {
  // A last report with any latency entry, even a zero one, gives an empty plan and so no HTTPS
  // probes. A first run, or one after a report that heard no relay, gets the HTTPS plan.
  if (in.last && !in.last->relay_latency.empty()) return ProbePlan{};
  return ProbePlan::https_for_relays(in.relay_map, in.enabled);
}

CancelToken spawn_probes(const GenInputs& in, TaskSet<ProbeFinished>& set) {
  log::trace(kGenTarget, "local interface details", {{"if_state", in.if_state.debug()}});
  auto plan = plan_for(in);
  log::trace(kGenTarget, "probe plan", {{"plan", plan.fmt()}});
  CancelToken root;
  for (const auto& probe_set : plan.sets()) {
    auto set_token = root.child();
    for (const auto& probe : probe_set.probes) {
      // An absolute time taken at spawn, not after the probe's own delay.
      auto deadline = Clock::now() + in.context.timings.probe_limit;
      set.spawn(https_probe(probe_set.proto, probe.delay, probe.relay, in.context, deadline, set_token.child()));
    }
  }
  return root;
}

namespace {

// Takes its inputs by value: the task runs on after spawn_captive_portal_task has returned, so a
// reference into the caller could dangle.
Task<ProbeFinished> portal_probe(GenInputs in, CancelToken token) {
  auto pause = [](std::chrono::milliseconds d) -> Task<bool> {
    co_await sleep_until(Clock::now() + d);
    co_return true;
  };
  auto [slept, ignored] = co_await bounded(pause(in.context.timings.portal_delay), std::nullopt, token);
  (void)ignored;
  if (slept != Bound::kDone) co_return PortalResult{std::nullopt};
  log::trace(kGenTarget, "check started after " + duration_debug(in.context.timings.portal_delay));
  auto check = check_captive_portal(in.relay_map, std::nullopt, in.context);
  co_return PortalResult{co_await captive_portal_task(std::move(check), token, in.context.timings.portal_limit)};
}

}  // namespace

CancelToken spawn_captive_portal_task(const GenInputs& in, TaskSet<ProbeFinished>& set) {
  CancelToken token;
  if (!in.captive_portal || in.last) return token;
  set.spawn(portal_probe(in, token));
  return token;
}

namespace {

Task<bool> probing(GenInputs in, std::shared_ptr<Mailbox> out) {
  auto executor = co_await asio::this_coro::executor;
  log::trace(kGenTarget, "reportgen actor starting");
  auto wake = std::make_shared<StrandWake>(executor);
  TaskSet<ProbeFinished> set(executor, wake);
  auto probes_token = spawn_probes(in, set);
  // Counted before the portal task joins the set, so regular covers the relay probes alone.
  std::size_t regular = set.size();
  auto portal_token = spawn_captive_portal_task(in, set);
  while (!set.empty()) {
    auto joined = set.try_join();
    if (!joined) {
      co_await wake->wait();
      continue;
    }
    const std::string result = joined->value ? finished_debug(*joined->value)
                                             : "Err(" + exception_text(joined->failure) + ")";
    log::trace(kGenTarget, "processing finished probe", {{"probe_result", result}, {"num_probes", std::to_string(regular)}});
    if (joined->value) {
      if (!std::holds_alternative<PortalResult>(*joined->value) && regular > 0 && --regular == 0)
        log::trace(kGenTarget, "all regular probes done");
      // A full mailbox holds the loop here, so no further task is joined until the reader makes
      // room.
      co_await out->send(std::move(*joined->value));
      continue;
    }
    try {
      // Rethrown to sort the failure by type: an aborted operation is logged and the loop goes on,
      // while another system_error or standard exception ends the loop with the remaining tasks
      // unjoined.
      std::rethrow_exception(joined->failure);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) {
        log::error(kGenTarget, std::string("Task panicked ") + e.what());
        break;
      }
      log::warn(kGenTarget, std::string("probes task join error: ") + e.what());
    } catch (const std::exception& e) {
      log::error(kGenTarget, std::string("Task panicked ") + e.what());
      break;
    }
  }
  (void)probes_token;
  (void)portal_token;
  co_return true;
}

}  // namespace

Task<void> reportgen_actor(GenInputs in, std::shared_ptr<Mailbox> out) {
  // The destructor closes the mailbox on every way out, be it done, timed out, cancelled or by
  // exception, so the reader is woken at the end.
  struct Close {
    std::shared_ptr<Mailbox> out;
    ~Close() { out->close(); }
  } close{out};
  auto deadline = Clock::now() + in.context.timings.generator_limit;
  // Copied first because in is moved in the call below and the order in which arguments are
  // evaluated is not fixed.
  auto cancel = in.cancel;
  auto [how, ignored] = co_await bounded(probing(std::move(in), out), deadline, cancel);
  (void)ignored;
  if (how == Bound::kDone) log::trace(kGenTarget, "reportgen actor finished");
  else if (how == Bound::kTimedOut) log::debug(kGenTarget, "reportgen timed out");
}

GeneratorHandle spawn_actor(GenInputs in, std::shared_ptr<StrandWake> reader) {
  auto executor = reader ? in.executor : in.executor;
  auto out = std::make_shared<Mailbox>();
  out->reader = std::move(reader);
  out->writable = std::make_shared<StrandWake>(executor);
  GeneratorHandle handle;
  handle.mailbox = out;
  handle.signal = std::make_shared<asio::cancellation_signal>();
  // The completion handler holds the signal, so the slot stays valid until the actor ends even if
  // abort has dropped the handle's share. It discards the exception.
  asio::co_spawn(executor, reportgen_actor(std::move(in), out),
                 asio::bind_cancellation_slot(handle.signal->slot(), [signal = handle.signal](std::exception_ptr) {}));
  return handle;
}

void GeneratorHandle::abort() {
  // A default-made, moved-from or already aborted handle has no signal, so a second call, such as
  // from the destructor, does nothing.
  if (!signal) return;
  if (mailbox) {
    // Set before the notify, so a sender waiting for room wakes, sees it and drops its message.
    mailbox->reader_gone = true;
    mailbox->writable->notify();
  }
  signal->emit(asio::cancellation_type::terminal);
  signal.reset();
}

}  // namespace yw::peer::netreport
