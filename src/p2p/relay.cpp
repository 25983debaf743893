#include "p2p/relay.hpp"

#include "peer/relay/choice.hpp"
#include "peer/relay_map.hpp"

namespace yw::p2p::relay {

peer::Builder endpoint_builder(bool address_lookup) {
  peer::Builder builder = peer::Builder().apply_default_preset();
  if (auto url = peer::relay::configured_relay_url())
    builder = std::move(builder).relay_mode(
        peer::RelayChoice::custom_map(peer::RelayMap::from({peer::RelayConfig{*url, std::nullopt, std::nullopt}})));
  else
    builder = std::move(builder).relay_mode(peer::RelayChoice::default_relays());
  if (!address_lookup) builder = std::move(builder).clear_address_lookup();
  return builder;
}

}  // namespace yw::p2p::relay
