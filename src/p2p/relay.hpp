// relay.hpp: which relays the computer's endpoint uses, and the builder it is bound from. The
// service's own relay by default; YW_RELAY_URL names another, or "dare" the public set.
#pragma once

#include <optional>
#include <string_view>

#include "peer/builder.hpp"
#include "peer/relay_map.hpp"

namespace yw::p2p::relay {

inline constexpr std::string_view kRelayUrlVariable = "YW_RELAY_URL";
// The service's own relay server; the operator's real name replaces the placeholder.
inline constexpr std::string_view kBuiltInRelay = "https://relay.yarrowells.invalid/";

// Read afresh on every call; none means the public relay set.
std::optional<peer::RelayUrl> relay_url();

// Without secret key and protocol names; address lookup only when `address_lookup`.
peer::Builder endpoint_builder(bool address_lookup);

}  // namespace yw::p2p::relay
