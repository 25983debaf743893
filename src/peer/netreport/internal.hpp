// internal.hpp: what the network report's pieces share among themselves and with their tests.
// Include from .cpp files only: it brings Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/async_wake.hpp"
#include "core/http_client.hpp"
#include "peer/dns_resolver.hpp"
#include "peer/error.hpp"
#include "peer/netreport/report.hpp"

namespace yw::peer::netreport {

inline constexpr std::string_view kTarget = "net_report";
inline constexpr std::string_view kGenTarget = "net_report::reportgen";

// The debug form of a duration: 200ms, 1.5s, 30µs, 0ns.
std::string duration_debug(Latency d);

// What the probes take from the report's state; each task has its own copy.
struct ProbeContext {
  std::shared_ptr<const DnsResolver> dns;
  std::shared_ptr<const HttpsTlsConfig> tls;
  std::optional<std::string> proxy_url;
  Timings timings;
};

// The one way a probe fails towards the report generator: its display text.
struct ProbeFailure {
  std::string text;
};
struct PortalResult {
  std::optional<bool> verdict;
};
using ProbeFinished = std::variant<ProbeReport, ProbeFailure, PortalResult>;
std::string finished_debug(const ProbeFinished& message);

// The HTTP client of the probes: connect and request limits, the peer resolver for host
// names, the relays' TLS roots, no redirects and no proxy but the given one. A proxy URL that
// cannot be used is an error here instead of being ignored.
std::expected<HttpClientOptions, std::string> http_client_builder(const ProbeContext& context);

Task<std::expected<Latency, MeasureHttpsLatencyError>> measure_https_latency(RelayUrl relay, ProbeContext context);
// The same, with how much of the answer's body was read.
struct HttpsMeasurement {
  Latency latency{0};
  std::uint64_t body_read = 0;
};
Task<std::expected<HttpsMeasurement, MeasureHttpsLatencyError>> measure_https(RelayUrl relay, ProbeContext context);
// The probe task: its delay, then the measurement, all before `deadline` and `cancel`.
Task<ProbeFinished> https_probe(ProbeKind kind, std::chrono::milliseconds delay, std::shared_ptr<const RelayConfig> relay,
                                ProbeContext context, Clock::time_point deadline, CancelToken cancel);

// The relay the check asks: the preferred one when the map still holds it, else one at random.
Task<std::expected<bool, CaptivePortalError>> check_captive_portal(RelayMap relays, std::optional<RelayUrl> preferred,
                                                                   ProbeContext context);
// The check bounded by the portal limit and `cancel`; every failure is a log line and no verdict.
Task<std::optional<bool>> captive_portal_task(Task<std::expected<bool, CaptivePortalError>> check, CancelToken cancel,
                                              std::chrono::milliseconds limit);

// The host of a relay URL as the address lookups resolve it: a name as written, an IPv6
// literal without brackets; none for a URL without a host.
std::optional<std::string> relay_host_name(const RelayUrl& url);

enum class Bound { kDone, kTimedOut, kCancelled };

inline Task<void> sleep_until(Clock::time_point at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Asio hands a spawned task's value over default-constructed when it throws; many of ours
// have no default, so they travel as optionals.
template <class T>
Task<std::optional<T>> as_optional(Task<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

// Runs `work` until it ends, `deadline` passes or `cancel` fires, whichever comes first (the
// work wins a tie, then the deadline); the losers are cancelled and awaited.
template <class T>
Task<std::pair<Bound, std::optional<T>>> bounded(Task<T> work, std::optional<Clock::time_point> deadline, CancelToken cancel) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  if (cancel.is_cancelled()) co_return std::pair{Bound::kCancelled, std::optional<T>()};
  auto at = deadline.value_or(Clock::now() + std::chrono::hours(24 * 365));
  auto [order, e1, value, e2, e3] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, as_optional(std::move(work)), asio::deferred),
                                                       asio::co_spawn(executor, sleep_until(at), asio::deferred),
                                                       asio::co_spawn(executor, cancelled(cancel), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e2;
  (void)e3;
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return std::pair{Bound::kDone, std::move(value)};
  }
  co_return std::pair{order[0] == 1 ? Bound::kTimedOut : Bound::kCancelled, std::optional<T>()};
}

// A wake-up for one loop on a strand: `notify` from the same strand (others post to it).
class StrandWake final {
 public:
  explicit StrandWake(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  void notify() {
    raised_ = true;
    timer_.cancel();
  }
  Task<void> wait() {
    namespace asio = boost::asio;
    while (!raised_) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    }
    raised_ = false;
  }

 private:
  boost::asio::steady_timer timer_;
  bool raised_ = false;
};

// Tasks started on one strand and joined in the order they end; dropping the set aborts the
// ones still running (a terminal cancellation at their next wait).
template <class T>
class TaskSet final {
 public:
  struct Joined {
    std::optional<T> value;
    std::exception_ptr failure;  // a fault, or the abort
  };
  TaskSet(boost::asio::any_io_executor executor, std::shared_ptr<StrandWake> wake)
      : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
    state_->wake = std::move(wake);
  }
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(Task<T> task) {
    namespace asio = boost::asio;
    auto id = state_->next++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    state_->running.emplace(id, signal);
    asio::co_spawn(state_->executor, as_optional(std::move(task)),
                   asio::bind_cancellation_slot(signal->slot(), [state = state_, id, signal](std::exception_ptr e, std::optional<T> v) {
                     state->running.erase(id);
                     if (state->dropped) return;
                     state->done.push_back(Joined{std::move(v), e});
                     if (state->wake) state->wake->notify();
                   }));
  }
  bool empty() const { return state_->running.empty() && state_->done.empty(); }
  std::size_t size() const { return state_->running.size() + state_->done.size(); }
  std::optional<Joined> try_join() {
    if (state_->done.empty()) return std::nullopt;
    auto out = std::move(state_->done.front());
    state_->done.pop_front();
    return out;
  }
  void abort_all() {
    state_->dropped = true;
    auto running = state_->running;
    for (auto& [id, signal] : running) signal->emit(boost::asio::cancellation_type::terminal);
  }

 private:
  struct State {
    boost::asio::any_io_executor executor;
    std::shared_ptr<StrandWake> wake;
    std::map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> running;
    std::deque<Joined> done;
    std::uint64_t next = 0;
    bool dropped = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace yw::peer::netreport
