// record_publisher.hpp: the signed address record publisher. A publish-only address-lookup
// service: each new endpoint data is filtered (by default down to the relay addresses, so a
// public record relay learns no local address) and a task of its own signs the record and PUTs
// it to the record relay at once, again every republish interval, and after a failure again
// 1 s, 2 s, 3 s, ... later until one succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel_token.hpp"
#include "core/watchable.hpp"
#include "peer/lookup/signed_record.hpp"

namespace yw::peer {

class ActorClock;

// Keeps only the relay addresses.
AddrFilter relay_only_filter();

class SignedRecordPublisherBuilder final : public AddressLookupBuilder {
 public:
  // The operator's record relay (the staging one when the staging switch is on), a ttl of 30 s,
  // republishing every 300 s, only relay addresses published, no proxy.
  SignedRecordPublisherBuilder();
  explicit SignedRecordPublisherBuilder(std::string record_relay);

  SignedRecordPublisherBuilder& ttl(std::uint32_t seconds);
  SignedRecordPublisherBuilder& republish_interval(std::chrono::milliseconds interval);
  // None: every address is published.
  SignedRecordPublisherBuilder& filter(AddrFilter filter);
  SignedRecordPublisherBuilder& dns_resolver(std::shared_ptr<const DnsResolver> resolver);
  SignedRecordPublisherBuilder& proxy_url(std::string url);
  // For tests: the clock of the republish and retry timers.
  SignedRecordPublisherBuilder& clock(std::shared_ptr<ActorClock> clock);

  // The endpoint's resolver unless the settings bring one, its proxy URL (replacing the
  // settings' own), its HTTPS configuration and a copy of its secret key.
  std::expected<std::unique_ptr<AddressLookup>, AddressLookupBuilderError> into_address_lookup(
      const AddressLookupEndpoint& endpoint) override;

  const std::string& record_relay() const { return record_relay_; }
  std::uint32_t ttl() const { return ttl_; }
  std::chrono::milliseconds republish_interval() const { return republish_interval_; }
  const AddrFilter& filter() const { return filter_; }
  const std::optional<std::string>& proxy_url() const { return proxy_url_; }

 private:
  std::string record_relay_;
  std::uint32_t ttl_ = 30;
  std::chrono::milliseconds republish_interval_{300'000};
  AddrFilter filter_;
  std::shared_ptr<const DnsResolver> dns_resolver_;
  std::optional<std::string> proxy_url_;
  std::shared_ptr<ActorClock> clock_;
};

class SignedRecordPublisher final : public AddressLookup {
 public:
  // Starts the publishing task through `spawn`; it ends when the publisher is dropped.
  SignedRecordPublisher(SignedRecordRelayClient client, const SecretKey& key, std::uint32_t ttl,
                        std::chrono::milliseconds republish_interval, AddrFilter filter,
                        std::shared_ptr<ActorClock> clock, const AddressLookupEndpoint& spawner);
  ~SignedRecordPublisher() override;

  static SignedRecordPublisherBuilder default_builder() { return {}; }

  std::string debug() const override;
  // Filters the data and hands it to the task; equal data wakes nobody. Never blocks.
  void publish(const EndpointData& data) override;
  std::unique_ptr<LookupStream> resolve(const EndpointId&) override { return nullptr; }

  const EndpointId& endpoint_id() const { return endpoint_id_; }
  const SignedRecordRelayClient& record_client() const { return record_client_; }

 private:
  EndpointId endpoint_id_;
  SignedRecordRelayClient record_client_;
  AddrFilter addr_filter_;
  Watchable<std::optional<EndpointInfo>> watchable_{std::nullopt};
  CancelToken drop_guard_;
};

}  // namespace yw::peer
