// address_lookup.hpp: the registry of an endpoint's address-lookup services, the records they
// exchange, and the merged resolve over all of them. A resolve never fails half-way: every
// service's failure is logged, counted, kept and passed on while the others go on.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/http_client.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/endpoint_address.hpp"
#include "peer/error.hpp"
#include "peer/tls/identity.hpp"
#include "peer/relay_map.hpp"

namespace yw::peer {

class DnsResolver;

struct TransportAddrLess {
  bool operator()(const TransportAddr& a, const TransportAddr& b) const;
};
using AddrSet = std::set<TransportAddr, TransportAddrLess>;
std::string to_string(const TransportAddr& addr);
// "1.2.3.4:5" or "[::1]:5" (a scope as "%n"); none for anything else.
std::optional<netmon::SocketAddr> parse_socket_addr(std::string_view text);

struct EndpointData {
  AddrSet addrs;
  std::optional<std::string> user_data;
  bool operator==(const EndpointData&) const = default;
  std::string debug() const;
};

struct EndpointInfo {
  EndpointId endpoint_id;
  EndpointData data;
  bool operator==(const EndpointInfo&) const = default;
  std::string debug() const;
};

struct Item {
  EndpointInfo endpoint_info;
  std::string_view provenance;  // "dns", "signed_record", ...
  std::optional<std::uint64_t> last_updated;
};

// Decides what of the endpoint's addresses may be published. Shared and thread-safe.
using AddrFilter = std::shared_ptr<const std::function<AddrSet(const AddrSet&)>>;
std::string debug(const AddrFilter& filter);

using LookupElement = std::variant<Item, AddressLookupFailure>;

// One service's answer to one resolve; `next` gives none once the stream has ended. Nothing
// may be sent before the first `next`, and dropping the stream drops its pending work.
class LookupStream {
 public:
  virtual ~LookupStream() = default;
  virtual Task<std::optional<LookupElement>> next() = 0;
};

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  virtual std::string debug() const = 0;
  // Must return at once; a publishing service hands the data to its own task.
  virtual void publish(const EndpointData& data) { (void)data; }
  // None: the service does not resolve. Must return at once.
  virtual std::unique_ptr<LookupStream> resolve(const EndpointId& id) = 0;
};

// What a service builder takes from the endpoint when the endpoint is bound.
class AddressLookupEndpoint {
 public:
  virtual ~AddressLookupEndpoint() = default;
  // The endpoint's DNS resolver, or the closed error once the endpoint is closed.
  virtual std::expected<std::shared_ptr<const DnsResolver>, Closed> dns_resolver() const = 0;
  virtual std::optional<std::string> proxy_url() const = 0;
  virtual std::shared_ptr<const HttpsTlsConfig> tls_client_config() const = 0;
  virtual const SecretKey& secret_key() const = 0;
  // Starts a service's own task on the endpoint's runtime.
  virtual void spawn(Task<void> task, std::string_view name) const = 0;
};

// A builder's own resolver, else the endpoint's; the closed error once the endpoint is closed.
std::expected<std::shared_ptr<const DnsResolver>, AddressLookupBuilderError> resolver_or_endpoints(
    std::shared_ptr<const DnsResolver> own, const AddressLookupEndpoint& endpoint);

class AddressLookupBuilder {
 public:
  virtual ~AddressLookupBuilder() = default;
  virtual std::expected<std::unique_ptr<AddressLookup>, AddressLookupBuilderError> into_address_lookup(
      const AddressLookupEndpoint& endpoint) = 0;
};

struct AddressLookupMetrics {
  std::atomic<std::uint64_t> lookups{0};
  std::atomic<std::uint64_t> lookups_failed{0};
  std::uint64_t service_results(std::string_view provenance) const;
  std::uint64_t service_errors(std::string_view provenance) const;
  void add_result(std::string_view provenance);
  void add_error(std::string_view provenance);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::uint64_t, std::less<>> results_;
  std::map<std::string, std::uint64_t, std::less<>> errors_;
};

using ResolveElement = std::variant<Item, AddressLookupFailure, AddressLookupError>;

// The merged stream of one resolve: items and failures as they become ready, then
// `NoResults` when no item came (or `NoServiceConfigured` with no service at all).
class ResolveStream final {
 public:
  ResolveStream(std::vector<std::unique_ptr<LookupStream>> streams, bool no_service,
                std::shared_ptr<AddressLookupMetrics> metrics);
  ResolveStream(ResolveStream&&) noexcept;
  ResolveStream& operator=(ResolveStream&&) noexcept;
  ~ResolveStream();  // drops every service's pending lookup

  Task<std::optional<ResolveElement>> next();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class AddressLookupServices final {
 public:
  AddressLookupServices();  // cheap to copy: every copy shares one registry

  void add(std::unique_ptr<AddressLookup> service);
  void clear();
  void set_addr_filter(AddrFilter filter);
  void publish(const EndpointData& data);
  ResolveStream resolve(const EndpointId& id);

  std::optional<EndpointData> last_data() const;
  std::size_t size() const;
  const AddressLookupMetrics& metrics() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What the endpoint publishes of itself, made from what its socket knows: the direct addresses,
// the home relay (its relay address joins the set) and the user data. None when there is
// nothing at all to say.
std::optional<EndpointData> endpoint_data_of(const std::vector<netmon::SocketAddr>& direct,
                                             const std::optional<RelayUrl>& home_relay,
                                             const std::optional<std::string>& user_data);

// The face through which the path layer hands its direct addresses and the relay actor its home
// relay: each change that alters the endpoint's data publishes it through the registry.
class EndpointDataFeed final {
 public:
  EndpointDataFeed(AddressLookupServices services, std::optional<std::string> user_data);
  void set_direct_addrs(std::vector<netmon::SocketAddr> addrs);
  void set_home_relay(std::optional<RelayUrl> relay);
  // Both at once: one publication at most.
  void set(std::vector<netmon::SocketAddr> addrs, std::optional<RelayUrl> relay);

 private:
  void publish_if_changed();
  struct State;
  std::shared_ptr<State> state_;
};

// The endpoint id in z-base-32: 52 characters of "ybndrfg8ejkmcpqxot1uwisza345h769".
std::string z32_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> z32_decode(std::string_view text);

// The operator's zones and record relays; the staging ones when DARE_FORCE_STAGING_RELAYS is set.
namespace defaults {
std::string origin_domain();
std::string signed_record_relay();
}  // namespace defaults

}  // namespace yw::peer
