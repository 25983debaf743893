// watchdog.hpp: the phone link's relay watchdog. While the configured relay is missing from the
// endpoint's addresses for longer than its grace, the public relays stand in; the configured
// relay is probed every five minutes and, once it answers, the public relays go again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "peer/relay/choice.hpp"
#include "peer/relay_map.hpp"
#include "peer/endpoint_address.hpp"

namespace yw::peer {
class ActorClock;
}

namespace yw::peer::relay {

// What the watchdog needs of the endpoint: its addresses and its relay map.
class WatchdogEndpoint {
 public:
  virtual ~WatchdogEndpoint() = default;
  virtual AddrWatcher watch_addr() const = 0;
  virtual bool is_closing() const = 0;
  // Cancelled when the endpoint shuts down.
  virtual const CancelToken& shutdown_signal() const = 0;
  // Each changes the relay map and waits until the path layer has been told.
  virtual Task<void> insert_relay(RelayConfig config) = 0;
  virtual Task<void> remove_relay(RelayUrl url) = 0;
};

struct WatchdogSettings {
  std::vector<RelayConfig> fallback;  // the public relays
  // Whether the relay answers (at most 10 s).
  std::function<Task<bool>(RelayUrl)> probe;
  std::shared_ptr<ActorClock> clock;
  RelayOutages* outages = nullptr;  // none: the process's table
  std::chrono::seconds probe_period{300};
};

// The probe: a short-lived endpoint of a fresh identity with only `relay` in its relay map,
// no protocols and no address lookup; true when its addresses show the relay within `limit`.
Task<bool> relay_reachable(RelayUrl relay, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The watchdog's loop; once the address watcher closes it does nothing further.
Task<void> watchdog(WatchdogEndpoint& endpoint, RelayUrl relay, WatchdogSettings settings);
// The loop until the endpoint shuts down, wherever it waits.
Task<void> watchdog_task(WatchdogEndpoint& endpoint, RelayUrl relay, WatchdogSettings settings);

}  // namespace yw::peer::relay
