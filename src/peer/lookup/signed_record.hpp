// signed_record.hpp: the signed address records resolver. It fetches an endpoint's latest
// signed record from a record relay over HTTPS ("<relay>/<z-base-32 id>"), has it verified
// against the id and turns it into the endpoint's addresses. The relay form of a signed
// record, its signature check and its decoding belong to a record format that is plugged in
// (`SignedRecordFormat`); without one, every fetched record fails verification.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "core/http_client.hpp"
#include "peer/lookup/address_lookup.hpp"

namespace yw::peer {

inline constexpr std::string_view kSignedRecordProvenance = "signed_record";

// The TXT strings ("relay=…", "addr=…", "user-data=…") of a verified record's "_dare" name.
struct SignedRecord {
  std::vector<std::string> txt;
};

class SignedRecordFormat {
 public:
  virtual ~SignedRecordFormat() = default;
  // The record in `body` when it is signed by `id`; otherwise the signed-packet error.
  virtual std::expected<SignedRecord, ExternalError> verify(std::span<const std::uint8_t> body,
                                                            const EndpointId& id) const = 0;
};

// The endpoint data of a record's TXT strings, or the encoding error.
std::expected<EndpointInfo, ExternalError> endpoint_info_from_record(const EndpointId& id, const SignedRecord& record);

AddressLookupFailure failure_from_signed_record(SignedRecordError error,
                                                std::source_location where = std::source_location::current());

class SignedRecordRelayClient final {
 public:
  SignedRecordRelayClient(std::string record_relay_url, std::shared_ptr<const HttpsTlsConfig> tls,
                          std::shared_ptr<const DnsResolver> resolver, std::optional<std::string> proxy_url);
  const std::string& record_relay_url() const { return record_relay_url_; }
  // Shared: a lookup in flight keeps the client even when the service is dropped.
  const std::shared_ptr<HttpClient>& http_client() const { return http_client_; }
  bool has_proxy() const { return http_client_->has_proxy(); }
  // PUT of a record's relay form (signature, time stamp, packet) under the id's z-base-32 name.
  Task<std::expected<void, SignedRecordError>> publish(const EndpointId& id, std::vector<std::uint8_t> payload) const;

 private:
  std::shared_ptr<HttpClient> http_client_;
  std::string record_relay_url_;
};

class SignedRecordResolver final : public AddressLookup {
 public:
  SignedRecordResolver(SignedRecordRelayClient client, std::shared_ptr<const SignedRecordFormat> format);
  std::string debug() const override;
  std::unique_ptr<LookupStream> resolve(const EndpointId& id) override;
  const SignedRecordRelayClient& record_client() const { return record_client_; }

 private:
  SignedRecordRelayClient record_client_;
  std::shared_ptr<const SignedRecordFormat> format_;
};

class SignedRecordResolverBuilder final : public AddressLookupBuilder {
 public:
  // The operator's record relay (the staging one when the staging switch is on).
  SignedRecordResolverBuilder();
  explicit SignedRecordResolverBuilder(std::string record_relay);

  SignedRecordResolverBuilder& dns_resolver(std::shared_ptr<const DnsResolver> resolver);
  // None: every record fails verification.
  SignedRecordResolverBuilder& record_format(std::shared_ptr<const SignedRecordFormat> format);

  std::expected<std::unique_ptr<AddressLookup>, AddressLookupBuilderError> into_address_lookup(
      const AddressLookupEndpoint& endpoint) override;

  const std::string& record_relay() const { return record_relay_; }

 private:
  std::string record_relay_;
  std::shared_ptr<const DnsResolver> dns_resolver_;
  std::optional<std::string> proxy_url_;
  std::shared_ptr<const SignedRecordFormat> format_;
};

}  // namespace yw::peer
