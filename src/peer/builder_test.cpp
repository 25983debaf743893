/*
 * Checks the builder's defaults, setters and preset, and the relay maps they rest on, without
 * opening a socket or asking a server. The tests read a builder back through its accessors, and
 * shape() reduces its transport list to a few digits so that order and kind can be compared at
 * once. Two tests change DARE_FORCE_STAGING_RELAYS, which is shared by the whole process, and
 * unset it again so that later tests see the default relays.
 */
#include "peer/builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "peer/lookup/dns_lookup.hpp"
#include "peer/lookup/record_publisher.hpp"
#include "peer/lookup/signed_record.hpp"

namespace yw::peer {
namespace {

std::vector<int> shape(const Builder& b) {  // 4 for an IPv4 entry, 6 for IPv6, 0 for a relay map
  std::vector<int> out;
  for (const auto& e : b.transports()) {
    if (auto* ip = std::get_if<IpConfig>(&e)) {
      out.push_back(ip->ip.is_v4() ? 4 : 6);
    } else {
      out.push_back(0);
    }
  }
  return out;
}

// std::get throws when entry i is an IP configuration, so a wrong index fails the test instead of
// reading the wrong kind.
const RelayMap& relay_at(const Builder& b, std::size_t i) { return std::get<RelayMap>(b.transports()[i]); }

TEST(RelayMapTest, BuiltInMapsAreSortedFreshAndOnQuicPort) {
  auto prod = defaults::production_relay_map();
  auto staging = defaults::staging_relay_map();
  ASSERT_EQ(prod.size(), 4u);
  ASSERT_EQ(staging.size(), 2u);
  auto relays = prod.relays();
  EXPECT_TRUE(std::is_sorted(relays.begin(), relays.end(), [](auto& a, auto& b) { return a.url < b.url; }));
  for (const auto& r : relays) {
    EXPECT_TRUE(r.url.str().starts_with("https://")) << r.url.str();
    EXPECT_TRUE(r.url.str().ends_with(".")) << r.url.str();
    EXPECT_EQ(r.quic, RelayQuicConfig{7842});
    EXPECT_FALSE(r.auth_token);
  }
  auto again = defaults::production_relay_map();
  again.insert({*RelayUrl::parse("https://extra.example./"), std::nullopt, std::nullopt});
  EXPECT_EQ(again.size(), 5u);
  EXPECT_EQ(prod.size(), 4u);  // two builds never share
  // Copying a RelayMap copies a handle to the same entries, so the insert through shared shows up
  // in again. The URL is already there, so the size stays 5 and the entry's quic value goes from
  // none to 1.
  RelayMap shared = again;
  shared.insert({*RelayUrl::parse("https://extra.example./"), RelayQuicConfig{1}, std::nullopt});
  EXPECT_EQ(again.size(), 5u);  // the same URL keeps one entry, seen by every holder
  auto all = again.relays();
  auto extra = std::find_if(all.begin(), all.end(), [](auto& r) { return r.url.str() == "https://extra.example./"; });
  ASSERT_NE(extra, all.end());
  EXPECT_EQ(extra->quic, RelayQuicConfig{1});
  // Both texts lack a scheme, so neither parses as a relay URL.
  EXPECT_FALSE(RelayUrl::parse("relay.example"));
  EXPECT_FALSE(RelayUrl::parse("/relative"));
}

TEST(RelayMapTest, StagingSwitchIsAnyNonEmptyValue) {
  struct Row {
    const char* value;
    RelayChoiceKind kind;
  };
  // "0" turns staging on because the text is not read as a number or a flag. The last row is the
  // exception to the test's name: the byte 0xFF cannot occur in UTF-8, and such a value leaves the
  // default choice.
  for (auto [value, kind] : std::vector<Row>{{nullptr, RelayChoiceKind::kDefault},
                                             {"", RelayChoiceKind::kDefault},
                                             {"0", RelayChoiceKind::kStaging},
                                             {"\xff", RelayChoiceKind::kDefault}}) {
    // A null value stands for an unset variable; setenv needs a real string, so that row goes
    // through unsetenv.
    if (value) {
      ::setenv("DARE_FORCE_STAGING_RELAYS", value, 1);
    } else {
      ::unsetenv("DARE_FORCE_STAGING_RELAYS");
    }
    EXPECT_EQ(defaults::default_relay_choice().kind, kind) << (value ? value : "unset");
  }
  ::unsetenv("DARE_FORCE_STAGING_RELAYS");
}

TEST(BuilderTest, DefaultsAndRelayMode) {
  // Each setter returns a separate Builder, which is then assigned to b, so reusing the name below
  // is no self-move.
  Builder b;
  EXPECT_EQ(shape(b), (std::vector<int>{4, 6}));
  auto v4 = std::get<IpConfig>(b.transports()[0]);
  EXPECT_TRUE(v4.is_required);
  EXPECT_FALSE(std::get<IpConfig>(b.transports()[1]).is_required);
  EXPECT_EQ(b.tls_tickets(), 256u);
  EXPECT_FALSE(b.keylog_on());
  EXPECT_TRUE(b.https_latency_probes());
  EXPECT_EQ(b.transport_settings().max_idle_timeout.count(), 30'000);

  // Disabled without a relay entry changes nothing.
  b = std::move(b).relay_mode(RelayChoice::disabled());
  EXPECT_EQ(shape(b), (std::vector<int>{4, 6}));

  // Default twice: one entry, holding the second call's map.
  b = std::move(b).relay_mode(RelayChoice::default_relays());
  RelayMap first = relay_at(b, 2);
  b = std::move(b).relay_mode(RelayChoice::default_relays());
  EXPECT_EQ(shape(b), (std::vector<int>{4, 6, 0}));
  // same_map compares identity, not content: each default choice builds its own map, so the two
  // differ although they list the same relays.
  EXPECT_FALSE(relay_at(b, 2).same_map(first));

  // Custom after Default replaces the map in place, shared, not copied.
  RelayMap custom = RelayMap::from({{*RelayUrl::parse("https://mine.example./"), std::nullopt, std::nullopt}});
  // A list with two relay entries has to come in through transports(), since relay_mode adds one
  // only when it finds none. Both start as the same map, so the checks below can tell which of
  // them was replaced.
  b = std::move(b).transports({IpConfig::v4_any(), first, IpConfig::v6_any(), first});
  b = std::move(b).relay_mode(RelayChoice::custom_map(custom));
  EXPECT_EQ(shape(b), (std::vector<int>{4, 0, 6, 0}));
  EXPECT_TRUE(relay_at(b, 1).same_map(custom));
  EXPECT_TRUE(relay_at(b, 3).same_map(first));

  // Disabled removes every relay entry and keeps the IP order.
  b = std::move(b).relay_mode(RelayChoice::disabled());
  EXPECT_EQ(shape(b), (std::vector<int>{4, 6}));
  // Asking the disabled choice for its map is allowed and yields an empty one.
  EXPECT_TRUE(RelayChoice::disabled().relay_map().empty());
}

TEST(BuilderTest, ReplacedKeyKeepsTheLatestIdentity) {
  std::array<std::uint8_t, 32> s1, s2;
  s1.fill(1);
  s2.fill(2);
  auto b = Builder().secret_key(SecretKey::from_seed(s1)).secret_key(SecretKey::from_seed(s2)).alpns({"yarrowells/1"});
  ASSERT_TRUE(b.key());
  // The seeds differ, so a public key equal to that of s2 shows that the second call won.
  EXPECT_EQ(b.key()->public_key(), SecretKey::from_seed(s2).public_key());
  EXPECT_EQ(b.alpn_list(), std::vector<std::string>{"yarrowells/1"});
}

TEST(BuilderTest, DefaultPresetAddsTheLookupsProviderAndDefaultRelays) {
  Builder plain;
  EXPECT_FALSE(plain.provider());  // bind refuses a builder without one
  EXPECT_TRUE(plain.address_lookups().empty());
  EXPECT_EQ(debug(plain.address_filter()), "identity");
  for (bool staging : {false, true}) {
    SCOPED_TRACE(staging);
    // The switch is on only while the preset is applied. The checks below run with it unset, so
    // they also show that relays, record relay and DNS origin were settled during that call.
    if (staging) ::setenv("DARE_FORCE_STAGING_RELAYS", "1", 1);
    auto b = Builder().apply_default_preset();
    ::unsetenv("DARE_FORCE_STAGING_RELAYS");
    ASSERT_TRUE(b.provider());
    EXPECT_FALSE(b.provider()->tls13_cipher_suites.empty());
    // Fatal on a wrong count, because the next lines index three entries. Their order is the one
    // in which the preset adds them: publisher, resolver, DNS.
    ASSERT_EQ(b.address_lookups().size(), 3u);
    auto* publisher = dynamic_cast<SignedRecordPublisherBuilder*>(b.address_lookups()[0].get());
    auto* resolver = dynamic_cast<SignedRecordResolverBuilder*>(b.address_lookups()[1].get());
    auto* dns = dynamic_cast<DnsAddressLookupBuilder*>(b.address_lookups()[2].get());
    ASSERT_TRUE(publisher && resolver && dns);
    // Publisher and resolver must name the same record relay, or a record published by one
    // endpoint would not be found by another using the same preset.
    EXPECT_EQ(publisher->record_relay(), resolver->record_relay());
    EXPECT_TRUE(publisher->record_relay().ends_with("/records"));
    EXPECT_EQ(publisher->ttl(), 30u);
    EXPECT_EQ(publisher->republish_interval(), std::chrono::seconds(300));
    EXPECT_FALSE(publisher->proxy_url());
    // Relay addresses only: a public record relay learns no local address.
    ASSERT_TRUE(publisher->filter());
    AddrSet mixed{*RelayUrl::parse("https://relay.example./"), *parse_socket_addr("192.0.2.1:7"),
                  *parse_socket_addr("[2001:db8::1]:7")};
    // Of one relay URL, one IPv4 and one IPv6 address, only the URL may pass the filter.
    EXPECT_EQ((*publisher->filter())(mixed), (AddrSet{*RelayUrl::parse("https://relay.example./")}));
    // Comparing with the flag checks both directions: "staging" must appear when the switch is on
    // and must be absent when it is off.
    EXPECT_EQ(resolver->record_relay().find("staging") != std::string::npos, staging) << resolver->record_relay();
    EXPECT_EQ(dns->origin_domain().find("staging") != std::string::npos, staging) << dns->origin_domain();
    EXPECT_TRUE(dns->origin_domain().ends_with("."));
    ASSERT_EQ(shape(b), (std::vector<int>{4, 6, 0}));
    EXPECT_EQ(relay_at(b, 2).size(), staging ? 2u : 4u);
    // The phone link's default: no public lookup.
    EXPECT_TRUE(std::move(b).clear_address_lookup().address_lookups().empty());
  }
}

TEST(BuilderTest, OptionsAreKeptAsGivenAndSettingsShared) {
  TransportSettings settings;
  settings.max_idle_timeout = std::chrono::milliseconds(5'000);
  auto resolver = std::make_shared<const DnsResolver>();
  auto filter = std::make_shared<const std::function<AddrSet(const AddrSet&)>>([](const AddrSet&) { return AddrSet{}; });
  // The builder stores these values without examining them: a lone PEM header line is no
  // certificate, yet it counts as one root below.
  auto b = Builder()
               .transport_config(settings)
               .dns_resolver(resolver)
               .addr_filter(filter)
               .address_lookup_user_data("phone")
               .relay_ca_roots({"-----BEGIN CERTIFICATE-----"})
               .https_probes(false)
               .second_net_report_switch(false)
               .port_mapping_off(true);
  EXPECT_EQ(b.transport_settings().max_idle_timeout.count(), 5'000);
  auto copy = b;
  // Compares the two pointers, so equal but separate settings would fail here.
  EXPECT_EQ(copy.shared_transport_settings(), b.shared_transport_settings());  // one value, not copies
  EXPECT_EQ(b.resolver(), resolver);
  EXPECT_EQ(debug(b.address_filter()), "AddrFilter(..)");
  EXPECT_EQ(b.user_data(), "phone");
  EXPECT_EQ(b.ca_roots()->size(), 1u);
  EXPECT_FALSE(b.https_latency_probes());
  EXPECT_FALSE(b.second_net_report());
  EXPECT_TRUE(b.no_port_mapping());
}

}  // namespace
}  // namespace yw::peer
