// dns_lookup.hpp: the DNS address lookup. Resolve-only: it reads the TXT record that an
// endpoint's published addresses become under "_dare.<z-base-32 id>.<origin>", asking up to
// seven times on a staggered schedule so that a lost answer does not hold the lookup up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/lookup/address_lookup.hpp"
#include "peer/dns_resolver.hpp"

namespace yw::peer {

inline constexpr std::string_view kDnsProvenance = "dns";

// "_dare." + the id in z-base-32 + "." + the origin, whose trailing dot is kept.
std::string dare_record_name(const EndpointId& id, std::string_view origin_domain);

// The endpoint data of the TXT answer for `id`, or why it cannot be used.
std::expected<EndpointInfo, ExternalError> endpoint_info_from_txt(const EndpointId& id, std::string_view origin_domain,
                                                                  const std::vector<TxtRecord>& records);

class DnsAddressLookup final : public AddressLookup {
 public:
  DnsAddressLookup(std::string origin_domain, std::shared_ptr<const DnsResolver> resolver);
  std::string debug() const override;
  std::unique_ptr<LookupStream> resolve(const EndpointId& id) override;

 private:
  std::string origin_domain_;
  std::shared_ptr<const DnsResolver> dns_resolver_;
};

class DnsAddressLookupBuilder final : public AddressLookupBuilder {
 public:
  // The operator's zone (the staging one when the staging switch is on), no resolver.
  DnsAddressLookupBuilder();
  explicit DnsAddressLookupBuilder(std::string origin_domain, std::shared_ptr<const DnsResolver> resolver = {});

  std::expected<std::unique_ptr<AddressLookup>, AddressLookupBuilderError> into_address_lookup(
      const AddressLookupEndpoint& endpoint) override;

  const std::string& origin_domain() const { return origin_domain_; }

 private:
  std::string origin_domain_;
  std::shared_ptr<const DnsResolver> dns_resolver_;
};

}  // namespace yw::peer
