/*
 * Finds an endpoint's addresses by asking DNS for TXT records under a name built from its id.
 * resolve() only creates a stream; the query starts with the first next(), which hands an attempt
 * to staggered_txt and turns the outcome into a single item or failure. endpoint_info_from_txt
 * decides whether an answer is usable, both inside an attempt and again when the item is built.
 * The builder settles which resolver to use before a lookup exists, so a lookup is constructed
 * with its resolver in place.
 */
#include "peer/lookup/dns_lookup.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"

namespace yw::peer {
namespace {

constexpr std::string_view kDnsTarget = "yw_peer::address_lookup::dns";

// The size test comes first because the loop indexes b with a's length. The casts matter too:
// std::tolower is undefined for negative values, which a plain char may hold.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Makes "dns.test" and "dns.test." compare equal by giving both the final dot. An empty name
// becomes ".".
std::string absolute(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

ExternalError record_error(std::string message) { return ExternalError("ResolveError", std::move(message)); }

class DnsLookupStream final : public LookupStream {
 public:
  DnsLookupStream(std::string origin, std::shared_ptr<const DnsResolver> resolver, EndpointId id)
      : origin_(std::move(origin)), resolver_(std::move(resolver)), id_(id) {}

  Task<std::optional<LookupElement>> next() override {
    if (done_) co_return std::nullopt;
    // Set before the first suspension, so the stream ends after one element whether the lookup
    // succeeds or fails.
    done_ = true;
    log::trace(kDnsTarget, "starting DNS lookup", {{"lookup_id", id_.fmt_short()}, {"origin_domain", origin_}});
    std::string name = dare_record_name(id_, origin_);
    // The closure gets its own copies instead of this, so an attempt does not reach into the
    // stream. A lambda coroutine reads its captures through the closure object, which must
    // therefore live as long as the attempts it started.
    auto resolver = resolver_;
    auto id = id_;
    auto origin = origin_;
    DnsAttempt<std::vector<TxtRecord>> attempt =
        [resolver, name, id, origin]() -> Task<std::expected<std::vector<TxtRecord>, ExternalError>> {
      auto records = co_await resolver->lookup_txt(name);
      if (!records) co_return records;
      // A record that cannot be used fails this attempt like a lost answer would.
      auto info = endpoint_info_from_txt(id, origin, *records);
      if (!info) co_return std::unexpected(std::move(info.error()));
      co_return records;
    };
    auto found = co_await staggered_txt(std::move(attempt));
    if (!found) {
      AnyError source(cause(std::move(found.error())));
      log::debug(kDnsTarget, "DNS lookup failed: " + source.to_string(), {{"lookup_id", id_.fmt_short()}});
      co_return LookupElement(AddressLookupFailure(kDnsProvenance, std::move(source)));
    }
    // The attempt returns raw records, so they are parsed a second time here. The unchecked
    // dereferences of info rely on the same records having parsed with the same id and origin
    // inside the attempt.
    auto info = endpoint_info_from_txt(id_, origin_, *found);
    log::debug(kDnsTarget, "DNS lookup success", {{"info", info->debug()}, {"lookup_id", id_.fmt_short()}});
    co_return LookupElement(Item{std::move(*info), kDnsProvenance, std::nullopt});
  }

 private:
  std::string origin_;
  std::shared_ptr<const DnsResolver> resolver_;
  EndpointId id_;
  bool done_ = false;
};

}  // namespace

std::string dare_record_name(const EndpointId& id, std::string_view origin_domain) {
  return "_dare." + z32_encode(id.bytes()) + "." + std::string(origin_domain);
}

std::expected<EndpointInfo, ExternalError> endpoint_info_from_txt(const EndpointId& id, std::string_view origin_domain,
                                                                  const std::vector<TxtRecord>& records) {
  // Both sides go through absolute() because the origin may be configured without its final dot.
  const std::string want = absolute(dare_record_name(id, origin_domain));
  EndpointInfo info{id, {}};
  // One bad record or string rejects the whole answer, including addresses already collected. An
  // empty list of records is not an error and gives an info without addresses.
  for (const auto& record : records) {
    // Only the "_dare" label over exactly this id's label under the origin is ours.
    if (!iequal(absolute(record.name), want))
      return std::unexpected(record_error("record for another name: " + record.name));
    for (const auto& text : record.strings) {
      auto eq = text.find('=');
      if (eq == std::string::npos) return std::unexpected(record_error("malformed TXT attribute: " + text));
      std::string_view key(text.data(), eq);
      std::string_view value(text.data() + eq + 1, text.size() - eq - 1);
      if (key == "relay") {
        auto url = RelayUrl::parse(value);
        if (!url) return std::unexpected(record_error(fmt::format("invalid relay URL: {}", value)));
        info.data.addrs.insert(*url);
      } else if (key == "addr") {
        // One address per string; several separated by spaces are read too.
        std::size_t pos = 0;
        while (pos <= value.size()) {
          auto end = value.find(' ', pos);
          auto part = value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
          if (!part.empty()) {
            auto addr = parse_socket_addr(part);
            if (!addr) return std::unexpected(record_error(fmt::format("invalid socket address: {}", part)));
            info.data.addrs.insert(*addr);
          }
          if (end == std::string_view::npos) break;
          pos = end + 1;
        }
      } else if (key == "user-data") {
        // If several strings carry this key, the last one wins.
        info.data.user_data = std::string(value);
      }
      // Other keys belong to later versions of the format and are skipped.
    }
  }
  return info;
}

DnsAddressLookup::DnsAddressLookup(std::string origin_domain, std::shared_ptr<const DnsResolver> resolver)
    : origin_domain_(std::move(origin_domain)), dns_resolver_(std::move(resolver)) {}

std::string DnsAddressLookup::debug() const {
  return fmt::format("DnsAddressLookup {{ origin_domain: {:?}, dns_resolver: {} }}", origin_domain_,
                     dns_resolver_->debug());
}

std::unique_ptr<LookupStream> DnsAddressLookup::resolve(const EndpointId& id) {
  return std::make_unique<DnsLookupStream>(origin_domain_, dns_resolver_, id);
}

// dns_resolver_ stays null here, which leaves the choice to the endpoint's resolver at build time.
DnsAddressLookupBuilder::DnsAddressLookupBuilder() : origin_domain_(defaults::origin_domain()) {}

DnsAddressLookupBuilder::DnsAddressLookupBuilder(std::string origin_domain, std::shared_ptr<const DnsResolver> resolver)
    : origin_domain_(std::move(origin_domain)), dns_resolver_(std::move(resolver)) {}

std::expected<std::unique_ptr<AddressLookup>, AddressLookupBuilderError> DnsAddressLookupBuilder::into_address_lookup(
    const AddressLookupEndpoint& endpoint) {
  // With no resolver of its own the builder depends on the endpoint, so a closed endpoint makes
  // the build fail here, before any lookup is created.
  auto resolver = resolver_or_endpoints(dns_resolver_, endpoint);
  if (!resolver) return std::unexpected(std::move(resolver.error()));
  return std::make_unique<DnsAddressLookup>(origin_domain_, std::move(*resolver));
}

}  // namespace yw::peer
