/*
 * Gathers an endpoint's options step by step. Each setter runs on an expiring Builder, changes one
 * part and returns the whole state moved into a new Builder, so calls chain and a named builder
 * must take the result back, as in b = std::move(b).keylog(true). Calls act in order: a later
 * transports() replaces the whole list, along with the relay entry an earlier relay_mode() put
 * there. Plain setters overwrite the former value, while address_lookup() appends.
 */
#include "peer/builder.hpp"

#include <algorithm>

#include "peer/lookup/dns_lookup.hpp"
#include "peer/lookup/record_publisher.hpp"
#include "peer/lookup/signed_record.hpp"

namespace yw::peer {

// Starts with both wildcard addresses on port 0, IPv4 required and IPv6 optional, and with no
// relay entry.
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
  // Only the first relay entry is replaced, whereas the disabled choice above erases all of them.
  // With {v4, A, v6, B} and a new map C the list becomes {v4, C, v6, B}.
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

std::shared_ptr<const CryptoProvider> CryptoProvider::gnutls_default() {
  return std::make_shared<const CryptoProvider>(CryptoProvider{"gnutls", {"TLS_AES_128_GCM_SHA256"}});
}

std::optional<std::string> CryptoProvider::first_tls13_suite() const {
  static constexpr std::string_view kTls13[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                                "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_CCM_SHA256",
                                                "TLS_AES_128_CCM_8_SHA256"};
  // The provider's own order decides, not the order of kTls13: a list of
  // TLS_CHACHA20_POLY1305_SHA256, TLS_AES_128_GCM_SHA256 gives the ChaCha20 suite. Names must
  // match exactly.
  for (auto& suite : tls13_cipher_suites)
    if (std::find(std::begin(kTls13), std::end(kTls13), suite) != std::end(kTls13)) return suite;
  return std::nullopt;
}

Builder Builder::connection_limits(ConnectionLimits limits) && {
  limits_ = limits;
  return std::move(*this);
}

Builder Builder::address_lookup(std::shared_ptr<AddressLookupBuilder> builder) && {
  address_lookups_.push_back(std::move(builder));
  return std::move(*this);
}

Builder Builder::clear_address_lookup() && {
  address_lookups_.clear();
  return std::move(*this);
}

Builder Builder::addr_filter(AddrFilter filter) && {
  addr_filter_ = std::move(filter);
  return std::move(*this);
}

Builder Builder::address_lookup_user_data(std::string user_data) && {
  user_data_ = std::move(user_data);
  return std::move(*this);
}

Builder Builder::dns_resolver(std::shared_ptr<const DnsResolver> resolver) && {
  dns_resolver_ = std::move(resolver);
  return std::move(*this);
}

Builder Builder::crypto_provider(std::shared_ptr<const CryptoProvider> provider) && {
  crypto_provider_ = std::move(provider);
  return std::move(*this);
}

Builder Builder::default_crypto_provider() && {
  crypto_provider_ = CryptoProvider::gnutls_default();
  return std::move(*this);
}

Builder Builder::transport_config(TransportSettings settings) && {
  // Makes a new shared object instead of changing the old one, so a copy of the builder taken
  // earlier keeps the settings it had.
  transport_settings_ = std::make_shared<const TransportSettings>(std::move(settings));
  return std::move(*this);
}

Builder Builder::relay_ca_roots(std::vector<std::string> pem_certificates) && {
  // Even an empty list engages the optional, so ca_roots() tells "set to no certificates" from
  // "never set".
  relay_ca_roots_ = std::move(pem_certificates);
  return std::move(*this);
}

Builder Builder::https_probes(bool on) && {
  https_latency_probes_ = on;
  return std::move(*this);
}

Builder Builder::second_net_report_switch(bool on) && {
  second_net_report_ = on;
  return std::move(*this);
}

// The three lookups are appended after those already present, so a second call would leave six,
// while the provider and the first relay entry are replaced. The relay choice is made during this
// call, not at bind.
Builder Builder::apply_default_preset() && {
  // The publisher's default filter keeps only the relay address: a public record relay learns
  // no local address.
  return std::move(*this)
      .default_crypto_provider()
      .address_lookup(std::make_shared<SignedRecordPublisherBuilder>(SignedRecordPublisher::default_builder()))
      .address_lookup(std::make_shared<SignedRecordResolverBuilder>())
      .address_lookup(std::make_shared<DnsAddressLookupBuilder>())
      .relay_mode(defaults::default_relay_choice());
}

}  // namespace yw::peer
