/*
 * Decides when the fallback relays join the endpoint's relay map and when they leave it. The loop
 * alternates between two phases: watching the endpoint's addresses until the relay's grace has run
 * out, then sleeping and probing until the relay answers. The outage table carries the start of an
 * outage across address changes, and the injected clock drives the loop's waits. The probe runs on
 * the real steady clock instead and opens an endpoint of its own, so it doesn't touch the watched
 * one.
 */
#include "peer/relay/watchdog.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "peer/endpoint.hpp"
#include "peer/paths/remote_map.hpp"

namespace yw::peer::relay {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kWatchdogTarget = "yw_p2p::relay";

bool shows(const EndpointAddress& addr, const RelayUrl& relay) {
  for (const auto& a : addr.addrs)
    if (auto* url = std::get_if<RelayUrl>(&a); url && *url == relay) return true;
  return false;
}

}  // namespace

Task<bool> relay_reachable(RelayUrl relay, std::chrono::milliseconds limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  // One deadline for the whole probe: the time bind() takes and each address change count against
  // it, as the timer below is rebuilt with the same `until`.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto builder = Builder().default_crypto_provider().relay_mode(
      RelayChoice::custom_map(RelayMap::from({RelayConfig{relay, std::nullopt, std::nullopt}})));
  auto bound = co_await Endpoint::bind(std::move(builder));
  if (!bound) co_return false;
  AddrWatcher watcher = bound->watch_addr();
  bool found = false;
  bool watching = true;
  std::exception_ptr stopped;
  try {
    while (!(found = shows(watcher.get(), relay))) {
      boost::asio::steady_timer timer(executor, until);
      if (!watching) {  // a closed watcher: the probe waits out its time
        co_await timer.async_wait(boost::asio::use_awaitable);
        break;
      }
      auto change = watcher.updated();
      auto out = timer.async_wait(boost::asio::use_awaitable);
      auto which = co_await (std::move(change) || std::move(out));
      if (which.index() == 1) break;
      // No value means the watcher has closed. The loop condition then looks at the addresses once
      // more before the rest of the time is waited out.
      watching = std::get<0>(which).has_value();
    }
  } catch (...) {
    // Cancelled (the service stops; the race's own error type): the probe endpoint still
    // closes in order.
    stopped = std::current_exception();
  }
  // A cancelled coroutine throws at its next co_await, so without this reset close() would not be
  // awaited.
  if (stopped) co_await boost::asio::this_coro::reset_cancellation_state();
  co_await bound->close();
  if (stopped) std::rethrow_exception(stopped);
  co_return found;
}

// `settings.clock` must be set, as it is dereferenced at once; `endpoint` is held by reference and
// must outlive the loop.
Task<void> watchdog(WatchdogEndpoint& endpoint, RelayUrl relay, WatchdogSettings settings) {
  RelayOutages& outages = settings.outages ? *settings.outages : RelayOutages::global();
  ActorClock& clock = *settings.clock;
  for (;;) {
    // Watching: the grace counts from the first miss of an outage.
    {
      AddrWatcher watcher = endpoint.watch_addr();
      for (;;) {
        if (shows(watcher.get(), relay)) {
          outages.clear(relay);
          if (!co_await watcher.updated()) co_return;
          continue;
        }
        // Recomputed after each address change from the table's record of the outage, so a change
        // that still lacks the relay uses up the same grace.
        auto deadline = clock.now() + outages.grace_left(relay, clock.now());
        auto change = watcher.updated();
        auto grace = clock.sleep_until(deadline);
        auto which = co_await (std::move(change) || std::move(grace));
        if (which.index() == 1) break;
        if (!std::get<0>(which)) co_return;
      }
    }
    outages.mark_unreachable(relay, clock.now());
    log::warn(kWatchdogTarget, "relay unreachable, the public relays stand in", {{"relay", relay.str()}});
    // is_closing() is asked before each relay, since the endpoint may begin to close while an
    // insert is awaited.
    for (const auto& config : settings.fallback)
      if (!endpoint.is_closing()) co_await endpoint.insert_relay(config);
    // Probing until the relay answers.
    for (;;) {
      // The sleep comes first, so the first probe runs a full period after the fallback.
      co_await clock.sleep_until(clock.now() + settings.probe_period);
      if (co_await settings.probe(relay)) break;
      outages.mark_unreachable(relay, clock.now());
    }
    // Ends the outage in the table. If the relay is still missing from the addresses, the watching
    // phase starts a fresh grace.
    outages.clear(relay);
    for (const auto& config : settings.fallback)
      if (!endpoint.is_closing()) co_await endpoint.remove_relay(config.url);
    log::info(kWatchdogTarget, "relay reachable again", {{"relay", relay.str()}});
  }
}

// Whichever side finishes first cancels the other, so a shutdown also breaks off a sleep or a
// probe.
Task<void> watchdog_task(WatchdogEndpoint& endpoint, RelayUrl relay, WatchdogSettings settings) {
  auto loop = watchdog(endpoint, std::move(relay), std::move(settings));
  auto shutdown = cancelled(endpoint.shutdown_signal());
  co_await (std::move(loop) || std::move(shutdown));
}

}  // namespace yw::peer::relay
