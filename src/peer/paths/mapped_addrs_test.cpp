/*
 * Checks the mapped address tables from outside: how addresses are classified, that keys and
 * addresses find each other again, how paths cross to the QUIC side and back, and what a full
 * table evicts. Each test that needs tables builds its own MappedAddrs, so no entries or holds
 * pass from one test to the next. Keys are freshly generated, so the checks compare against
 * returned values rather than fixed addresses.
 */
#include "peer/paths/mapped_addrs.hpp"

#include <gtest/gtest.h>

#include "core/test_log.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

// The text must parse, since the result is dereferenced unchecked. Scope comes before flow here,
// the reverse of their order in SocketAddr.
netmon::SocketAddr sa(const char* text, std::uint16_t port, std::uint32_t scope = 0, std::uint32_t flow = 0) {
  return {*netmon::IpAddr::parse(text), port, flow, scope};
}

TEST(MappedAddrsTest, ClassificationGoesBySubnetOnly) {
  using K = MappedAddrKind::Kind;
  struct Case {
    netmon::SocketAddr addr;
    K want;
  };
  // The ports differ on purpose, as they must not matter. Subnet 2 lies inside the prefix but has
  // no kind, and 510c is just outside the prefix; both must count as plain IP.
  std::vector<Case> cases = {
      {sa("fd15:70a:510b::1", 1), K::kMixed},      {sa("fd15:70a:510b:1::1", 443), K::kRelay},
      {sa("fd15:70a:510b:3::1", 12345), K::kCustom}, {sa("fd15:70a:510b:2::1", 12345), K::kIp},
      {sa("fd15:70a:510c::1", 12345), K::kIp},     {sa("192.0.2.1", 12345), K::kIp},
  };
  for (auto& c : cases) EXPECT_EQ(MappedAddrKind::classify(c.addr).kind, c.want) << c.addr.to_string();
}

TEST(MappedAddrsTest, KeysKeepTheirAddressAndTheKindsNeverShareOne) {
  MappedAddrs m;
  EndpointId id = SecretKey::generate().public_key();
  RelayUrl url = *RelayUrl::parse("https://relay.test./");
  auto a = m.endpoint_addrs.get_or_create(id);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(m.endpoint_addrs.get_or_create(id), a);
  EXPECT_EQ(m.endpoint_addrs.get_key(*a), id);
  // The fourth group is the subnet, 0 for an endpoint id.
  EXPECT_TRUE(a->ip().to_string().starts_with("fd15:70a:510b:0:")) << a->ip().to_string();
  auto r = m.relay_addrs.get_or_create(RelayKey{url, id});
  // The same remote on another relay is another key, so it must get an address of its own.
  auto r2 = m.relay_addrs.get_or_create(RelayKey{*RelayUrl::parse("https://other.test./"), id});
  ASSERT_TRUE(r && r2);
  EXPECT_NE(r->ip(), a->ip());
  EXPECT_NE(*r, *r2);
  // An address of the right subnet that was never handed out has no key.
  EXPECT_FALSE(m.relay_addrs.get_key(RelayMappedAddr::generate()).has_value());
}

TEST(MappedAddrsTest, QuicAddressesTranslateToTransportAddresses) {
  // Set up before the lookups, because the end of the test searches the log for what they wrote.
  yw::testing::CapturedLog capture("yw_peer=trace");
  MappedAddrs m;
  EndpointId id = SecretKey::generate().public_key();
  RelayUrl url = *RelayUrl::parse("https://relay.test./");
  auto relay = m.relay_addrs.get_or_create(RelayKey{url, id});
  CustomAddr custom{7, {1, 2, 3}};
  auto mapped_custom = m.custom_addrs.get_or_create(custom);

  // An IPv4-mapped address must come out as plain IPv4, with its port kept.
  auto v4 = m.transport_addr_for(sa("::ffff:192.0.2.1", 7));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(std::get<transports::IpPath>(*v4).remote, sa("192.0.2.1", 7));
  auto r = m.transport_addr_for(relay->socket_addr());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<transports::RelayPath>(*r), (transports::RelayPath{url, id}));
  auto c = m.transport_addr_for(mapped_custom->socket_addr());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::get<transports::CustomPath>(*c).remote, custom);

  // Three refusals, each with its own log message: an endpoint-id address names no single path,
  // and the other two have a valid subnet but were never entered in a table.
  EXPECT_FALSE(m.transport_addr_for(m.endpoint_addrs.get_or_create(id)->socket_addr()).has_value());
  EXPECT_FALSE(m.transport_addr_for(RelayMappedAddr::generate().socket_addr()).has_value());
  EXPECT_FALSE(m.transport_addr_for(CustomMappedAddr::generate().socket_addr()).has_value());
  auto log = capture.text();
  EXPECT_NE(log.find("Failed to convert addr to transport addr: Mixed mapped addr has no transport address"), std::string::npos);
  EXPECT_NE(log.find("Failed to convert addr to transport addr: Unknown relay mapped addr"), std::string::npos);
  EXPECT_NE(log.find("Failed to convert addr to transport addr: Unknown custom mapped addr"), std::string::npos);
}

TEST(MappedAddrsTest, TowardQuicOnlyLinkLocalAndMulticastKeepTheirScope) {
  MappedAddrs m;
  struct Case {
    const char* ip;
    std::uint32_t want_scope;
  };
  for (auto c : {Case{"fe80::1", 5}, Case{"ff02::1", 5}, Case{"2001:db8::1", 0}}) {
    // Scope 5 and flow 9 go in for all three addresses. The flow must be cleared each time, while
    // the scope survives for fe80::1 and ff02::1 but not for 2001:db8::1.
    auto path = m.to_quic_path(transports::IpPath{sa(c.ip, 9, 5, 9), std::nullopt});
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->remote.scope_id, c.want_scope) << c.ip;
    EXPECT_EQ(path->remote.flowinfo, 0u) << c.ip;
  }
  // A custom path goes to the QUIC side and comes back whole, its local part included.
  transports::CustomPath custom{CustomAddr{1, {9}}, CustomAddr{1, {8}}};
  auto path = m.to_quic_path(custom);
  ASSERT_TRUE(path.has_value() && path->local.has_value());
  auto back = m.from_quic_path(*path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<transports::CustomPath>(*back), custom);
}

// A full table makes room from its oldest entries, but never from one a live remote or its
// actor still uses: a relay path of a remote with an actor, a custom address an actor knows.
TEST(MappedAddrsTest, AFullTableKeepsTheEntriesInUse) {
  // Room for four entries in each table, so the insertions below can be counted through by hand.
  MappedAddrs m(4);
  EndpointId live = SecretKey::generate().public_key();
  EndpointId gone = SecretKey::generate().public_key();
  RelayUrl url = *RelayUrl::parse("https://relay.test./");
  // The hold is on the remote, not on one relay key, and is taken before its entry exists.
  m.users->hold_remote(live);
  auto kept = m.relay_addrs.get_or_create(RelayKey{url, live});
  auto dropped = m.relay_addrs.get_or_create(RelayKey{url, gone});
  CustomAddr held{7, {1, 2, 3}}, free{7, {4, 5, 6}};
  m.users->hold_custom(held);
  auto kept_custom = m.custom_addrs.get_or_create(held);
  auto dropped_custom = m.custom_addrs.get_or_create(free);
  ASSERT_TRUE(kept && dropped && kept_custom && dropped_custom);
  // Two entries are there already, so rounds one and two fill the table to four. Round three needs
  // room: the oldest entry is held and skipped, so the second oldest, the one nobody holds, is
  // evicted.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m.relay_addrs.get_or_create(RelayKey{url, SecretKey::generate().public_key()}));
    ASSERT_TRUE(m.custom_addrs.get_or_create(CustomAddr{7, {static_cast<std::uint8_t>(10 + i)}}));
  }
  EXPECT_EQ(m.relay_addrs.get_key(*kept), (RelayKey{url, live}));
  EXPECT_FALSE(m.relay_addrs.get_key(*dropped).has_value());
  EXPECT_EQ(m.custom_addrs.get_key(*kept_custom), held);
  EXPECT_FALSE(m.custom_addrs.get_key(*dropped_custom).has_value());
  // Once released they may go like any other.
  m.users->release_remote(live);
  m.users->release_custom(held);
  // Being held did not change the entry's age. It is still the oldest of four, so the next
  // insertion evicts it.
  ASSERT_TRUE(m.relay_addrs.get_or_create(RelayKey{url, SecretKey::generate().public_key()}));
  ASSERT_TRUE(m.custom_addrs.get_or_create(CustomAddr{7, {99}}));
  EXPECT_FALSE(m.relay_addrs.get_key(*kept).has_value());
  EXPECT_FALSE(m.custom_addrs.get_key(*kept_custom).has_value());
}

}  // namespace
}  // namespace yw::peer
