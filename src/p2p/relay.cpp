#include "p2p/relay.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace yw::p2p::relay {

std::optional<peer::RelayUrl> relay_url() {
  const char* value = std::getenv(std::string(kRelayUrlVariable).c_str());
  if (!value || !text::is_valid_utf8(value)) return peer::RelayUrl::parse(kBuiltInRelay);
  const std::string_view text = value;
  if (text == "dare") return std::nullopt;
  return peer::RelayUrl::parse(text);  // not a URL: the public set, silently
}

peer::Builder endpoint_builder(bool address_lookup) {
  peer::Builder builder = peer::Builder().apply_default_preset();
  if (auto url = relay_url())
    builder = std::move(builder).relay_mode(
        peer::RelayChoice::custom_map(peer::RelayMap::from({peer::RelayConfig{*url, std::nullopt, std::nullopt}})));
  else
    builder = std::move(builder).relay_mode(peer::RelayChoice::default_relays());
  if (!address_lookup) builder = std::move(builder).clear_address_lookup();
  return builder;
}

}  // namespace yw::p2p::relay
