#include "peer/builder.hpp"

#include <algorithm>

namespace yw::peer {

Builder::Builder() : transports_{IpConfig::v4_any(), IpConfig::v6_any()} {}

Builder Builder::secret_key(SecretKey key) && {
  if (secret_key_) secret_key_->wipe();
  secret_key_ = std::move(key);
  return std::move(*this);
}

Builder Builder::alpns(std::vector<std::string> names) && {
  alpns_ = std::move(names);
  return std::move(*this);
}

Builder Builder::transports(std::vector<TransportEntry> entries) && {
  transports_ = std::move(entries);
  return std::move(*this);
}

Builder Builder::relay_mode(RelayChoice choice) && {
  auto is_relay = [](const TransportEntry& e) { return std::holds_alternative<RelayMap>(e); };
  if (choice.kind == RelayChoiceKind::kDisabled) {
    std::erase_if(transports_, is_relay);
    return std::move(*this);
  }
  RelayMap map = choice.relay_map();
  auto first = std::find_if(transports_.begin(), transports_.end(), is_relay);
  if (first != transports_.end()) {
    *first = std::move(map);  // keeps its place in the list
  } else {
    transports_.emplace_back(std::move(map));
  }
  return std::move(*this);
}

Builder Builder::proxy_url(std::string url) && {
  proxy_url_ = std::move(url);
  return std::move(*this);
}

Builder Builder::max_tls_tickets(std::size_t n) && {
  max_tls_tickets_ = n;
  return std::move(*this);
}

Builder Builder::keylog(bool on) && {
  keylog_ = on;
  return std::move(*this);
}

Builder Builder::port_mapping_off(bool off) && {
  port_mapping_off_ = off;
  return std::move(*this);
}

Builder Builder::hooks(EndpointHooksList hooks) && {
  hooks_ = std::move(hooks);
  return std::move(*this);
}

}  // namespace yw::peer
