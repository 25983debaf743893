// relay.hpp: the builder the computer's endpoint is bound from, with the relays that
// `peer::relay::configured_relay_url` chooses (the service's own relay by default;
// YW_RELAY_URL names another, or "dare" the public set).
#pragma once

#include "peer/builder.hpp"

namespace yw::p2p::relay {

// Without secret key and protocol names; address lookup only when `address_lookup`.
peer::Builder endpoint_builder(bool address_lookup);

}  // namespace yw::p2p::relay
