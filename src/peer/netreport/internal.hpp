// internal.hpp: what the network report's pieces share among themselves and with their tests.
// Include from .cpp files only: it brings Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/async_wake.hpp"
#include "core/http_client.hpp"
#include "peer/dns_resolver.hpp"
#include "peer/error.hpp"
#include "peer/netreport/report.hpp"

namespace yw::peer::netreport {

inline constexpr std::string_view kTarget = "yw_peer::net_report";
inline constexpr std::string_view kGenTarget = "yw_peer::net_report::reportgen";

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

// Runs `work` until it ends, `deadline` passes or `cancel` fires, whichever comes first (the
// work wins a tie, then the deadline); the losers are cancelled and awaited.
template <class T>
Task<std::pair<Bound, std::optional<T>>> bounded(Task<T> work, std::optional<Clock::time_point> deadline, CancelToken cancel) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  if (cancel.is_cancelled()) co_return std::pair{Bound::kCancelled, std::optional<T>()};
  auto at = deadline.value_or(Clock::time_point::max());
  auto [order, e1, value, e2, e3] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
                                                       asio::co_spawn(executor, sleep_until(at), asio::deferred),
                                                       asio::co_spawn(executor, cancelled(cancel), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e2;
  (void)e3;
  if (order[0] == 0) {
    if (e1) std::rethrow_exception(e1);
    co_return std::pair{Bound::kDone, std::optional<T>(std::move(value))};
  }
  co_return std::pair{order[0] == 1 ? Bound::kTimedOut : Bound::kCancelled, std::optional<T>()};
}

}  // namespace yw::peer::netreport
