#include "peer/lookup/signed_record.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "peer/dns_resolver.hpp"
#include "peer/lookup/dns_lookup.hpp"
#include "peer/lookup/record_format.hpp"

namespace yw::peer {
namespace {

constexpr std::string_view kProxyWarning = "ignoring invalid proxy url for the record relay: ";

// The relay URL with the id appended as one more path segment; none when it cannot take one.
std::optional<std::string> record_url(const std::string& relay, const EndpointId& id) {
  auto parsed = boost::urls::parse_uri(relay);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  boost::urls::url url(*parsed);
  auto segments = url.segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back(z32_encode(id.bytes()));
  return std::string(url.buffer());
}

class SignedRecordStream final : public LookupStream {
 public:
  SignedRecordStream(std::string relay, std::shared_ptr<HttpClient> client,
                     std::shared_ptr<const SignedRecordFormat> format, EndpointId id)
      : relay_(std::move(relay)), client_(std::move(client)), format_(std::move(format)), id_(id) {}

  Task<std::optional<LookupElement>> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;
    auto fetched = co_await fetch();
    if (!fetched) co_return LookupElement(failure_from_signed_record(std::move(fetched.error())));
    co_return LookupElement(Item{std::move(*fetched), kSignedRecordProvenance, std::nullopt});
  }

 private:
  Task<std::expected<EndpointInfo, SignedRecordError>> fetch() {
    using Kind = SignedRecordError::Kind;
    auto url = record_url(relay_, id_);
    if (!url) co_return std::unexpected(SignedRecordError::invalid_relay_url(relay_));
    auto reply = co_await client_->get(*url);
    if (!reply)
      co_return std::unexpected(SignedRecordError(Kind::kHttpSend, cause(ExternalError::http(reply.error().full()))));
    if (reply->status < 200 || reply->status > 299)
      co_return std::unexpected(SignedRecordError::http_request(reply->status));
    if (!reply->body)
      co_return std::unexpected(
          SignedRecordError(Kind::kHttpPayload, cause(ExternalError::http(reply->body.error().full()))));
    const std::string& body = *reply->body;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    std::expected<SignedRecord, ExternalError> record =
        format_ ? format_->verify(bytes, id_)
                : std::unexpected(ExternalError("SignedPacketError", "no signed record format is available"));
    if (!record) co_return std::unexpected(SignedRecordError(Kind::kVerify, cause(std::move(record.error()))));
    auto info = endpoint_info_from_record(id_, *record);
    if (!info) co_return std::unexpected(SignedRecordError(Kind::kEncoding, cause(std::move(info.error()))));
    co_return std::move(*info);
  }

  std::string relay_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<const SignedRecordFormat> format_;
  EndpointId id_;
  bool done_ = false;
};

}  // namespace

std::expected<EndpointInfo, ExternalError> endpoint_info_from_record(const EndpointId& id, const SignedRecord& record) {
  // The record's "_dare" strings read exactly as the DNS answer's.
  const std::string origin = "signed.invalid.";
  std::vector<TxtRecord> txt{{dare_record_name(id, origin), record.txt}};
  auto info = endpoint_info_from_txt(id, origin, txt);
  if (!info) return std::unexpected(ExternalError("EncodingError", info.error().to_string()));
  return info;
}

AddressLookupFailure failure_from_signed_record(SignedRecordError error, std::source_location where) {
  return AddressLookupFailure(kSignedRecordProvenance, AnyError(cause(std::move(error))), where);
}

SignedRecordRelayClient::SignedRecordRelayClient(std::string record_relay_url, std::shared_ptr<const HttpsTlsConfig> tls,
                                                 std::shared_ptr<const DnsResolver> resolver,
                                                 std::optional<std::string> proxy_url)
    : http_client_(std::make_shared<HttpClient>(HttpClientOptions{.tls = std::move(tls),
                                                                  .lookup = staggered_host_lookup(std::move(resolver)),
                                                                  .proxy_url = std::move(proxy_url),
                                                                  .proxy_warning = std::string(kProxyWarning),
                                                                  .log_target = "yw_peer::http_client",
                                                                  .request_limit = std::chrono::seconds(30),
                                                                  .body_limit = 64 * 1024,
                                                                  .keep_alive = false})),
      record_relay_url_(std::move(record_relay_url)) {}

Task<std::expected<void, SignedRecordError>> SignedRecordRelayClient::publish(const EndpointId& id,
                                                                             std::vector<std::uint8_t> payload) const {
  using Kind = SignedRecordError::Kind;
  auto url = record_url(record_relay_url_, id);
  if (!url) co_return std::unexpected(SignedRecordError::invalid_relay_url(record_relay_url_));
  HttpRequest request{.method = "PUT", .url = std::move(*url), .body = std::string(payload.begin(), payload.end())};
  auto client = http_client_;
  auto reply = co_await client->request(std::move(request));
  if (!reply)
    co_return std::unexpected(SignedRecordError(Kind::kHttpSend, cause(ExternalError::http(reply.error().full()))));
  if (!reply->ok()) co_return std::unexpected(SignedRecordError::http_request(reply->status));
  co_return std::expected<void, SignedRecordError>{};
}

SignedRecordResolver::SignedRecordResolver(SignedRecordRelayClient client, std::shared_ptr<const SignedRecordFormat> format)
    : record_client_(std::move(client)), format_(std::move(format)) {}

std::string SignedRecordResolver::debug() const {
  return fmt::format("SignedRecordResolver {{ record_client: SignedRecordRelayClient {{ record_relay_url: {:?} }} }}",
                     record_client_.record_relay_url());
}

std::unique_ptr<LookupStream> SignedRecordResolver::resolve(const EndpointId& id) {
  return std::make_unique<SignedRecordStream>(record_client_.record_relay_url(), record_client_.http_client(), format_, id);
}

SignedRecordResolverBuilder::SignedRecordResolverBuilder()
    : record_relay_(defaults::signed_record_relay()), format_(std::make_shared<const DareRecordFormat>()) {}
SignedRecordResolverBuilder::SignedRecordResolverBuilder(std::string record_relay)
    : record_relay_(std::move(record_relay)), format_(std::make_shared<const DareRecordFormat>()) {}

SignedRecordResolverBuilder& SignedRecordResolverBuilder::dns_resolver(std::shared_ptr<const DnsResolver> resolver) {
  dns_resolver_ = std::move(resolver);
  return *this;
}

SignedRecordResolverBuilder& SignedRecordResolverBuilder::record_format(std::shared_ptr<const SignedRecordFormat> format) {
  format_ = std::move(format);
  return *this;
}

std::expected<std::unique_ptr<AddressLookup>, AddressLookupBuilderError> SignedRecordResolverBuilder::into_address_lookup(
    const AddressLookupEndpoint& endpoint) {
  auto resolver = resolver_or_endpoints(dns_resolver_, endpoint);
  if (!resolver) return std::unexpected(std::move(resolver.error()));
  proxy_url_ = endpoint.proxy_url();
  SignedRecordRelayClient client(record_relay_, endpoint.tls_client_config(), std::move(*resolver), proxy_url_);
  return std::make_unique<SignedRecordResolver>(std::move(client), format_);
}

}  // namespace yw::peer
