// builder.hpp: an endpoint's options before bind, each with its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "netmon/ip_addr.hpp"
#include "peer/hooks.hpp"
#include "peer/lookup/address_lookup.hpp"
#include "peer/tls/identity.hpp"
#include "peer/relay_map.hpp"

namespace yw::peer {

struct IpConfig {
  netmon::IpAddr ip;  // the network's address
  std::uint8_t prefix_len = 0;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only
  bool is_required = false;
  bool is_default = false;

  static IpConfig v4_any() { return {netmon::IpAddr::v4(0, 0, 0, 0), 0, 0, 0, true, false}; }
  static IpConfig v6_any() { return {netmon::IpAddr::v6({}), 0, 0, 0, false, false}; }
};

using TransportEntry = std::variant<IpConfig, RelayMap>;

// The QUIC settings every client and server configuration of the endpoint shares.
struct TransportSettings {
  std::chrono::milliseconds max_idle_timeout{30'000};
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = (std::uint64_t{1} << 62) - 1;
  std::uint64_t send_window = 10'000'000;
  std::chrono::milliseconds initial_rtt{333};
  std::uint32_t packet_threshold = 3;
  double time_threshold = 9.0 / 8.0;
  std::uint32_t persistent_congestion_threshold = 3;
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;
  std::chrono::seconds mtu_discovery_interval{600};
  std::chrono::seconds black_hole_cooldown{60};
  std::uint16_t mtu_upper_bound = 1452;
  std::uint16_t mtu_minimum_change = 20;
  std::size_t crypto_buffer_size = 16'384;
  std::size_t datagram_receive_buffer = 1'250'000;
  std::size_t datagram_send_buffer = 1'048'576;
  std::uint64_t cubic_initial_window = 12'000;
};

// How many incoming attempts, handshakes and connections the QUIC endpoint keeps at once;
// beyond them new clients are refused. Lowered only by tests.
struct ConnectionLimits {
  std::size_t max_pending_incoming = 256;  // attempts not yet accepted, retried or refused
  std::size_t max_handshaking = 128;       // accepted attempts still in their handshake
  std::size_t max_connections = 4096;
  // How long a handshake may take, and an attempt may wait undecided, apart from the idle
  // time-out: each holds one of the places above.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Undecided attempts and handshakes beyond which a new client gets a Retry first.
  std::size_t retry_above = 64;
  // Undecided attempts and handshakes from one IP address, counted apart for those that have
  // proved the address and those that have not: past it the first are refused, the second
  // sent a Retry.
  std::size_t max_attempts_per_address = 16;
  // Remote endpoints the path layer keeps; one without connections goes first when full.
  std::size_t max_remotes = 4096;
};

// The TLS library's provider: the TLS 1.3 cipher suites the endpoint may use.
struct CryptoProvider {
  std::string name;
  std::vector<std::string> tls13_cipher_suites;
  static std::shared_ptr<const CryptoProvider> gnutls_default();  // a fresh shared instance
  // The first of its suites that belongs to TLS 1.3, if any.
  std::optional<std::string> first_tls13_suite() const;
};

class Builder final {
 public:
  Builder();  // every option at its default

  Builder secret_key(SecretKey key) &&;  // a key set before is wiped
  Builder alpns(std::vector<std::string> names) &&;
  Builder transports(std::vector<TransportEntry> entries) &&;
  Builder relay_mode(RelayChoice choice) &&;
  Builder proxy_url(std::string url) &&;
  Builder max_tls_tickets(std::size_t n) &&;
  Builder keylog(bool on) &&;
  Builder port_mapping_off(bool off) &&;
  Builder hooks(EndpointHooksList hooks) &&;
  Builder address_lookup(std::shared_ptr<AddressLookupBuilder> builder) &&;
  Builder clear_address_lookup() &&;
  Builder addr_filter(AddrFilter filter) &&;
  Builder address_lookup_user_data(std::string user_data) &&;
  Builder dns_resolver(std::shared_ptr<const DnsResolver> resolver) &&;
  Builder crypto_provider(std::shared_ptr<const CryptoProvider> provider) &&;
  Builder default_crypto_provider() &&;
  Builder transport_config(TransportSettings settings) &&;
  Builder relay_ca_roots(std::vector<std::string> pem_certificates) &&;
  Builder https_probes(bool on) &&;
  Builder second_net_report_switch(bool on) &&;
  Builder connection_limits(ConnectionLimits limits) &&;
  // The default services: crypto provider, the signed-record publisher (relay addresses only),
  // the signed-record resolver, the DNS lookup and the default relays (the staging ones when the
  // staging switch is on).
  Builder apply_default_preset() &&;

  const std::optional<SecretKey>& key() const { return secret_key_; }
  const std::vector<TransportEntry>& transports() const { return transports_; }
  const std::vector<std::string>& alpn_list() const { return alpns_; }
  const std::optional<std::string>& proxy() const { return proxy_url_; }
  const TransportSettings& transport_settings() const { return *transport_settings_; }
  const std::shared_ptr<const TransportSettings>& shared_transport_settings() const { return transport_settings_; }
  std::size_t tls_tickets() const { return max_tls_tickets_; }
  bool keylog_on() const { return keylog_; }
  bool https_latency_probes() const { return https_latency_probes_; }
  bool second_net_report() const { return second_net_report_; }
  bool no_port_mapping() const { return port_mapping_off_; }
  const EndpointHooksList& hooks() const { return hooks_; }
  const std::vector<std::shared_ptr<AddressLookupBuilder>>& address_lookups() const { return address_lookups_; }
  const AddrFilter& address_filter() const { return addr_filter_; }
  const std::optional<std::string>& user_data() const { return user_data_; }
  const std::shared_ptr<const DnsResolver>& resolver() const { return dns_resolver_; }
  const std::shared_ptr<const CryptoProvider>& provider() const { return crypto_provider_; }
  const std::optional<std::vector<std::string>>& ca_roots() const { return relay_ca_roots_; }
  const ConnectionLimits& limits() const { return limits_; }

 private:
  std::optional<SecretKey> secret_key_;
  std::vector<TransportEntry> transports_;
  std::vector<std::string> alpns_;
  std::optional<std::string> proxy_url_;
  std::vector<std::shared_ptr<AddressLookupBuilder>> address_lookups_;
  AddrFilter addr_filter_;
  std::optional<std::string> user_data_;
  std::shared_ptr<const DnsResolver> dns_resolver_;
  std::shared_ptr<const CryptoProvider> crypto_provider_;
  std::optional<std::vector<std::string>> relay_ca_roots_;
  // Shared and read-only: every QUIC configuration of the endpoint refers to this one value.
  std::shared_ptr<const TransportSettings> transport_settings_ = std::make_shared<const TransportSettings>();
  std::size_t max_tls_tickets_ = 256;
  bool keylog_ = false;
  bool https_latency_probes_ = true;
  bool second_net_report_ = true;
  bool port_mapping_off_ = false;
  EndpointHooksList hooks_;
  ConnectionLimits limits_;
};

}  // namespace yw::peer
