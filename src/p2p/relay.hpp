// relay.hpp: the builder the computer's endpoint is bound from, with the relays that
// `peer::relay::configured_relay_url` chooses (the service's own relay by default;
// YW_RELAY_URL names another, or "dare" the public set), and the watchdog over that relay.
#pragma once

#include <memory>

#include "core/asio_fwd.hpp"
#include "core/watchable.hpp"
#include "peer/builder.hpp"
#include "peer/endpoint.hpp"
#include "peer/relay/watchdog.hpp"

namespace yw::p2p::relay {

// Without secret key and protocol names; address lookup only when `address_lookup`.
peer::Builder endpoint_builder(bool address_lookup);

// A running watchdog; it ends when its endpoint shuts down.
class RelayWatchdog final {
 public:
  Task<void> ended() const;
  void set_ended() { ended_.set(true); }

 private:
  Watchable<bool> ended_{false};
};

// Starts the watchdog on the endpoint's configured relay; none when there is none (the public
// relays are used). Settings left empty take the public relay set, the real probe and clock.
std::shared_ptr<RelayWatchdog> spawn_watchdog(const peer::Endpoint& endpoint, const boost::asio::any_io_executor& executor,
                                              peer::relay::WatchdogSettings settings = {});

}  // namespace yw::p2p::relay
