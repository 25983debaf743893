/*
 * Checks the transports in two ways. The sender choice, the local address for QUIC, the receive
 * accounting and the metrics' text form are tested as plain calls without sockets, mostly through
 * tables of named cases whose name is printed on a mismatch. Binding and sending run on real
 * loopback sockets through a fixture that owns the io_context and the metrics, so a test can read
 * the counters that its transports raised.
 */
#include "peer/paths/transports.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "netmon/udp_socket.hpp"
#include "peer/test_support.hpp"

namespace yw::peer::transports {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the text must be a valid address.
netmon::IpAddr ip(const char* text) { return *netmon::IpAddr::parse(text); }
netmon::SocketAddr sa(const char* text, std::uint16_t port, std::uint32_t scope = 0) { return {ip(text), port, 0, scope}; }
// Entries are optional unless a test sets `is_required`, and port 0 lets the system pick a free
// one.
IpConfig net(const char* addr, std::uint8_t prefix, std::uint32_t scope = 0, bool is_default = false) {
  return IpConfig{ip(addr), prefix, 0, scope, false, is_default};
}

TEST(TransportsTest, TheSenderIsChosenByPrefixScopeAndLocalAddress) {
  struct Case {
    const char* name;
    std::vector<IpConfig> family;  // in list order: longest prefix first
    std::optional<std::size_t> default_index;
    netmon::SocketAddr remote;
    std::optional<netmon::IpAddr> local;
    // An index into `family`, or nullopt when no entry may send.
    std::optional<std::size_t> want;
  };
  std::vector<IpConfig> tens = {net("10.1.0.0", 16), net("10.0.0.0", 8)};
  std::vector<IpConfig> locals = {net("192.0.2.7", 32), net("198.51.100.1", 32), net("0.0.0.0", 0)};
  std::vector<Case> cases = {
      {"the /16 takes its own", tens, std::nullopt, sa("10.1.2.3", 1), std::nullopt, 0},
      {"the /8 takes the rest of 10/8", tens, std::nullopt, sa("10.2.0.1", 1), std::nullopt, 1},
      {"outside every network, no default", tens, std::nullopt, sa("192.0.2.1", 1), std::nullopt, std::nullopt},
      {"outside every network, the default", {net("10.0.0.0", 8, 0, true)}, 0, sa("192.0.2.1", 1), std::nullopt, 0},
      {"a default without its flag is none", {net("10.0.0.0", 8)}, 0, sa("192.0.2.1", 1), std::nullopt, std::nullopt},
      {"link-local with the configured scope", {net("2001:db8::", 32, 7)}, std::nullopt, sa("fe80::1", 4433, 7),
       std::nullopt, 0},
      {"link-local with another scope", {net("2001:db8::", 32, 7)}, std::nullopt, sa("fe80::1", 4433, 8),
       std::nullopt, std::nullopt},
      {"a source is served by its own address", locals, std::nullopt, sa("203.0.113.9", 1), ip("192.0.2.7"), 0},
      {"a source is served by the unspecified one", locals, std::nullopt, sa("203.0.113.9", 1), ip("192.0.2.8"), 2},
      {"an IPv6 source is never served by IPv4", {net("0.0.0.0", 0, 0, true)}, 0, sa("203.0.113.9", 1), ip("2001:db8::1"),
       std::nullopt},
      {"the built-in wildcard takes every IPv4 remote", {net("0.0.0.0", 0)}, std::nullopt, sa("203.0.113.9", 1),
       std::nullopt, 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(choose_ip_sender(c.family, c.default_index, c.remote, c.local), c.want) << c.name;
  }
}

TEST(TransportsTest, TheLocalAddressGivenToQuic) {
  // The address and port are spelled out instead of taken from the code's constants, so a change
  // to either makes this test fail.
  auto placeholder = sa("fd15:70a:510b:0:ffff:ffff:ffff:ffff", 12345);
  struct Case {
    const char* name;
    std::vector<netmon::SocketAddr> ip_local;
    bool others;
    std::optional<netmon::SocketAddr> want;
  };
  // "IPv6 first" lists the IPv4 address ahead of the IPv6 one on purpose: the family decides, not
  // the position. The second case sets `others` as well, showing that a bound IP address goes
  // before the placeholder.
  std::vector<Case> cases = {
      {"only relays", {}, true, placeholder},
      {"only IPv4 at 0.0.0.0:5000", {sa("0.0.0.0", 5000)}, true, sa("::ffff:0.0.0.0", 5000)},
      {"IPv6 first", {sa("127.0.0.1", 1), sa("::1", 2)}, false, sa("::1", 2)},
      {"nothing at all", {}, false, std::nullopt},
  };
  for (auto& c : cases) {
    auto got = quic_local_addr(c.ip_local, c.others);
    if (!c.want) {
      // The assertion ends the test on a mismatch, so the error is read only when there is one.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message, "no valid address available");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, *c.want) << c.name;
  }
}

TEST(TransportsTest, ReceivedBuffersAreCountedWithGroAndRelaySourcesMapped) {
  RelayUrl relay1 = *RelayUrl::parse("https://relay1.test./");
  RelayUrl relay2 = *RelayUrl::parse("https://relay2.test./");
  EndpointId remote = SecretKey::generate().public_key();
  struct Case {
    const char* name;
    std::size_t len, stride;
    Addr source;
    // Expected values: datagrams, buffers holding several datagrams, bytes per kind of source, and
    // the length left in the meta.
    std::size_t datagrams, gro, v4, v6, relay, len_after;
  };
  // In the first case 3000 bytes at stride 1200 make 3 datagrams in one GRO buffer. In the third,
  // 500 bytes without a stride count as one datagram, yet add no IPv6 bytes since the length is
  // zeroed before the byte counters.
  std::vector<Case> cases = {
      {"three strides", 3000, 1200, IpPath{sa("192.0.2.1", 1), std::nullopt}, 3, 1, 3000, 0, 0, 3000},
      {"one datagram", 1200, 1200, IpPath{sa("192.0.2.1", 1), std::nullopt}, 1, 0, 1200, 0, 0, 1200},
      {"stride 0 with data is emptied", 500, 0, IpPath{sa("2001:db8::1", 1), std::nullopt}, 1, 0, 0, 0, 0, 0},
      {"stride 0 and nothing", 0, 0, IpPath{sa("2001:db8::1", 1), std::nullopt}, 1, 0, 0, 0, 0, 0},
      {"over a relay", 1200, 1200, RelayPath{relay1, remote}, 1, 0, 0, 0, 1200, 1200},
  };
  // Each case gets its own tables and counters, so the expected numbers are absolute rather than
  // running totals.
  for (auto& c : cases) {
    MappedAddrs mapped;
    PathLayerMetrics metrics;
    netmon::udp::RecvMeta meta;
    // The same address for every case: the counters go by `sources`, so the IPv6 cases still count
    // as IPv6.
    meta.addr = sa("::ffff:192.0.2.1", 1);
    meta.len = c.len;
    meta.stride = c.stride;
    std::vector<netmon::udp::RecvMeta> metas{meta};
    std::vector<Addr> sources{c.source};
    // The return value and the datagram counter must agree, as both grow by the same amount per
    // buffer.
    EXPECT_EQ(process_datagrams(metas, sources, mapped, metrics), c.datagrams) << c.name;
    EXPECT_EQ(metrics.recv_datagrams.get(), c.datagrams) << c.name;
    EXPECT_EQ(metrics.recv_gro_datagrams.get(), c.gro) << c.name;
    EXPECT_EQ(metrics.recv_data_ipv4.get(), c.v4) << c.name;
    EXPECT_EQ(metrics.recv_data_ipv6.get(), c.v6) << c.name;
    EXPECT_EQ(metrics.recv_data_relay.get(), c.relay) << c.name;
    EXPECT_EQ(metas[0].len, c.len_after) << c.name;
  }

  // One mapped address per (relay, endpoint): the same twice, another through a second relay.
  MappedAddrs mapped;
  PathLayerMetrics metrics;
  std::vector<netmon::udp::RecvMeta> metas(3);
  // Length equals stride, so each buffer is one datagram and none is emptied for lacking a stride.
  for (auto& m : metas) m.len = m.stride = 100;
  std::vector<Addr> sources{RelayPath{relay1, remote}, RelayPath{relay1, remote}, RelayPath{relay2, remote}};
  process_datagrams(metas, sources, mapped, metrics);
  EXPECT_EQ(MappedAddrKind::classify(metas[0].addr).kind, MappedAddrKind::Kind::kRelay);
  EXPECT_EQ(metas[0].addr.port, kMappedAddrPort);
  // Equal because the key is the same pair. The third source keeps the endpoint and changes only
  // the relay, so its address must differ.
  EXPECT_EQ(metas[0].addr, metas[1].addr);
  EXPECT_NE(metas[0].addr, metas[2].addr);
}

// A full table whose entries are all in use has no mapped address for a new relay or custom
// source: its datagram is dropped, never handed to QUIC from the unset address; the held
// sources' datagrams still come in.
TEST(TransportsTest, ADatagramWithNoRoomForItsMappedAddressIsDropped) {
  RelayUrl url = *RelayUrl::parse("https://relay1.test./");
  EndpointId held = SecretKey::generate().public_key();
  CustomAddr held_custom{7, {1}};
  struct Case {
    const char* name;
    Addr source;
    bool delivered;
  };
  // The new custom source differs from the held one only in its bytes, so a lookup by the first
  // field alone would deliver it wrongly.
  std::vector<Case> cases = {
      {"a new relay source", RelayPath{url, SecretKey::generate().public_key()}, false},
      {"a new custom source", CustomPath{CustomAddr{7, {2}}, std::nullopt}, false},
      {"the held relay source", RelayPath{url, held}, true},
      {"the held custom source", CustomPath{held_custom, std::nullopt}, true},
  };
  for (auto& c : cases) {
    // Room for a single entry, so that one held source fills a table.
    MappedAddrs mapped(1);
    // The holds mark the entries as in use. Without them, a full table would not be a table whose
    // entries are all in use, which is the condition under test.
    mapped.users->hold_remote(held);
    mapped.users->hold_custom(held_custom);
    // Fills both tables before the datagram arrives. The held sources then find their existing
    // entry and need no new room.
    ASSERT_TRUE(mapped.relay_addrs.get_or_create(RelayKey{url, held}));
    ASSERT_TRUE(mapped.custom_addrs.get_or_create(held_custom));
    PathLayerMetrics metrics;
    std::vector<netmon::udp::RecvMeta> metas(1);
    metas[0].len = metas[0].stride = 1200;
    std::vector<Addr> sources{c.source};
    process_datagrams(metas, sources, mapped, metrics);
    // A dropped datagram shows as length 0, a delivered one keeps its 1200 bytes.
    EXPECT_EQ(metas[0].len, c.delivered ? 1200u : 0u) << c.name;
    if (c.delivered) {
      // The meta started with an unset address, so a mapped kind here proves that it was
      // rewritten.
      EXPECT_NE(MappedAddrKind::classify(metas[0].addr).kind, MappedAddrKind::Kind::kIp) << c.name;
    }
  }
}

TEST(TransportsTest, TheMetricsDebugFormListsEveryCounterInOrder) {
  PathLayerMetrics m;
  std::string fresh = m.debug();
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(fresh.rfind("Metrics { update_direct_addrs: 0, send_ipv4: 0, send_ipv6: 0, send_relay: 0, recv_data_relay: 0, ", 0), 0u)
      << fresh;
  EXPECT_NE(fresh.find("num_conns_opened: 0, num_conns_closed: 0, transport_ip_paths_added: 0"), std::string::npos);
  EXPECT_TRUE(fresh.ends_with("actor_link_change: 0, actor_tick_other: 0 }")) << fresh;
  // Each counter prints as "name: value" with one colon, so this pins their number: adding or
  // removing a counter means updating it.
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), ':'), 35);
  m.recv_data_ipv4.add(3600);
  m.recv_gro_datagrams.inc();
  // The text shows recv_datagrams still at 0: counters are independent, and adding bytes does not
  // raise the datagram count.
  EXPECT_NE(m.debug().find("recv_data_ipv4: 3600, recv_data_ipv6: 0, recv_datagrams: 0, recv_gro_datagrams: 1,"),
            std::string::npos);
  NetReportMetrics n;
  EXPECT_EQ(n.debug(), "Metrics { reports: 0, reports_full: 0, portmap_attempts: 0, portmap_external_address_updated: 0 }");
  EndpointMetrics e;
  EXPECT_TRUE(e.debug().starts_with("EndpointMetrics { socket: Metrics { update_direct_addrs: 0")) << e.debug();
  EXPECT_TRUE(e.debug().ends_with("address_lookup: Metrics { lookups: 0, lookups_failed: 0 } }")) << e.debug();
}

// The metrics are shared with the transports made from them, so their counts can be read here
// after a send.
struct BindFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<PathLayerMetrics> metrics = std::make_shared<PathLayerMetrics>();
};

TEST_F(BindFixture, BindOrdersByPrefixAndRefusesTwoDefaults) {
  // Given shortest prefix first, so the order checked below can only come from the sort.
  auto ordered = Transports::bind(io.get_executor(), {net("127.0.0.1", 8), net("127.0.0.2", 32)}, {}, metrics);
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message;
  ASSERT_EQ((*ordered)->v4().size(), 2u);
  EXPECT_EQ((*ordered)->v4()[0]->config.prefix_len, 32);
  EXPECT_EQ((*ordered)->v4()[0]->local_addr.get().ip, ip("127.0.0.2"));

  // Both addresses can be bound, so the failure comes from the second default and not from a
  // socket.
  auto twice = Transports::bind(io.get_executor(), {net("127.0.0.1", 8, 0, true), net("127.0.0.2", 32, 0, true)}, {}, metrics);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "can only have a single IPv4 default transport");

  // An optional entry that cannot bind is skipped; a required one fails the bind.
  IpConfig foreign = net("192.0.2.200", 32);
  auto skipped = Transports::bind(io.get_executor(), {foreign, net("127.0.0.1", 8)}, {}, metrics);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ((*skipped)->v4().size(), 1u);
  foreign.is_required = true;
  // Same list as before, with only the flag changed, so the flag alone turns the skip into a
  // failure.
  EXPECT_FALSE(Transports::bind(io.get_executor(), {foreign, net("127.0.0.1", 8)}, {}, metrics).has_value());
}

TEST_F(BindFixture, ASegmentedSendIsCountedOnceAndAMappedV4DestinationGoesToIpv4) {
  auto t = Transports::bind(io.get_executor(), {net("127.0.0.1", 8)}, {}, metrics);
  ASSERT_TRUE(t.has_value());
  // Bound to port 0 for a free port. The socket exists before the send, so the datagrams wait in
  // its buffer until they are read.
  boost::asio::ip::udp::socket receiver(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto port = receiver.local_endpoint().port();
  // At a segment size of 1200 these 4400 bytes become three datagrams of 1200 and one of 800.
  std::vector<std::uint8_t> data(4400, 7);
  // The coroutine takes everything as parameters instead of captures, so nothing depends on the
  // life of the temporary lambda. `data` is a reference to the test's own vector, which outlives
  // the run.
  auto sent = test::run_within(io, 5s, [](std::shared_ptr<Transports> t, std::vector<std::uint8_t>& data,
                                          std::uint16_t port) -> Task<SendResult> {
    Transmit transmit{data, netmon::udp::Ecn::kNotEct, 1200};
    // The IPv4-mapped form of the destination is sent as plain IPv4.
    co_return co_await t->send(IpPath{sa("::ffff:127.0.0.1", port), std::nullopt}, transmit);
  }(*t, data, port));
  EXPECT_EQ(sent, SendResult::kSent);
  // The whole payload is added once. Counting per segment as well would give a larger number.
  EXPECT_EQ(metrics->send_ipv4.get(), 4400u);
  std::size_t got = 0;
  std::array<std::uint8_t, 2000> buf;
  // Each receive returns one datagram, and the buffer of 2000 holds a full segment uncut. The call
  // blocks, so the loop asks for exactly the four datagrams expected.
  for (int i = 0; i < 4; ++i) got += receiver.receive(boost::asio::buffer(buf));
  EXPECT_EQ(got, 4400u);

  // No IPv6 transport: an IPv6 destination has none, reported and not counted.
  auto none = test::run_within(io, 5s, [](std::shared_ptr<Transports> t, std::vector<std::uint8_t>& data) -> Task<SendResult> {
    Transmit transmit{data, netmon::udp::Ecn::kNotEct, std::nullopt};
    // The port does not matter: the list of IPv6 transports is empty, so the search ends before
    // any socket is used.
    co_return co_await t->send(IpPath{sa("::1", 9), std::nullopt}, transmit);
  }(*t, data));
  EXPECT_EQ(none, SendResult::kNoTransport);
  // Bytes are counted only after a successful send, so this attempt leaves the counter at zero.
  EXPECT_EQ(metrics->send_ipv6.get(), 0u);
}

}  // namespace
}  // namespace yw::peer::transports
