// The computer's endpoint as the service builds it, with the relay that YW_RELAY_URL names, in
// two homes behind their own routers (network namespaces, nftables) with the test relay
// between them. Needs root; in CI it fails without.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "p2p/links.hpp"
#include "p2p/relay.hpp"
#include "peer/paths/test_routers.hpp"
#include "peer/test_support.hpp"

namespace yw::p2p::relay {
namespace {

using namespace std::chrono_literals;
using namespace peer::test::routers;
using peer::test::kAlpn;
using peer::test::sleep_ms;

// The test relay answering as a relay for this service must: its WebSocket and `/ping` on the
// URL's port, the captive-portal check on port 80 and address discovery on 7842, each on its
// own fixed port as the endpoint expects them (the namespace has those ports to itself).
struct ServiceRelay {
  std::unique_ptr<yw::testing::Child> child;
  std::uint16_t port = 0;
  explicit ServiceRelay(const World& w) {
    child = std::make_unique<yw::testing::Child>(
        std::vector<std::string>{"ip", "netns", "exec", w.net, YW_TEST_RELAY, "--port", "0", "--bind", World::kRelayIp,
                                 "--discovery", std::to_string(peer::kDefaultRelayQuicPort), "--portal-port", "80"});
    for (;;) {
      auto line = child->read_line();
      if (line.starts_with("listening ")) port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
      if (line.starts_with("discovery ")) break;
      if (line.empty()) throw std::runtime_error("test relay ended");
    }
  }
  std::string url() const { return "http://" + std::string(World::kRelayIp) + ":" + std::to_string(port) + "/"; }
};

struct Env {
  Env(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~Env() { ::unsetenv(name_); }
  const char* name_;
};

peer::Builder service_builder() { return endpoint_builder(false).alpns({kAlpn}); }

// The computer's endpoint in home B and a peer's in home A, both built as the service builds its own.
struct ServiceHomes {
  NsLoop a, b;
  std::optional<peer::Endpoint> visitor, computer;
  explicit ServiceHomes(const World& w) : a(w.home[0]), b(w.home[1]) {
    auto s = b.start(bind_home(service_builder()));
    auto c = a.start(bind_home(service_builder()));
    computer = s.get();
    visitor = c.get();
  }
  ~ServiceHomes() { peer::test::close_on_loops(a, visitor, b, computer); }
};

// Echoes every stream of the first connection, a message at a time, until it ends.
Task<void> echo(peer::Endpoint e) {
  auto c = co_await peer::test::accept_one(e);
  if (!c) co_return;
  auto s = co_await c->accept_bi();
  if (!s) co_return;
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto n = co_await s->second.read(buffer);
    if (!n || *n == 0) co_return;
    if (!co_await s->first.write_all(std::span(buffer).first(*n))) co_return;
  }
}

std::optional<netmon::SocketAddr> discovered(const peer::Endpoint& e) {
  for (auto& d : peer::internal::path_layer_of(e)->direct_addrs())
    if (d.typ == peer::DirectAddrType::kQad) return d.addr;
  return std::nullopt;
}

// What a peer has of the computer: what its invite (or pairing link, of the same form) carries,
// the relay and the computer's own private addresses. Every address of this world is private,
// so the public one that the relay discovered, which a real link leaves out, is left out here
// before the link is made.
peer::EndpointAddress as_a_link_carries(const peer::Endpoint& e) {
  std::vector<netmon::SocketAddr> own;
  for (auto& d : peer::internal::path_layer_of(e)->direct_addrs())
    if (d.typ == peer::DirectAddrType::kLocal) own.push_back(d.addr);
  peer::EndpointAddress from{e.id(), {}};
  for (const auto& a : e.addr().addrs) {
    const auto* ip = std::get_if<netmon::SocketAddr>(&a);
    if (!ip || std::find(own.begin(), own.end(), *ip) != own.end()) from.addrs.push_back(a);
  }
  auto link = p2p::parse_share_invite(p2p::share_invite_uri("ABCDEFGH", "computer", from));
  if (!link) throw std::runtime_error("the invite does not read: " + link.error().message());
  return link->address;
}

TEST(ConfiguredRelayBehindNat, TheReportCarriesThePublicAddressAndAPeerGoesDirect) {
  if (!peer::test::may_run_namespace_tests()) GTEST_SKIP() << "not root";
  World world(Nat::kPortRestricted, Nat::kPortRestricted);
  ServiceRelay relay(world);
  Env named("YW_RELAY_URL", relay.url()), mapping("YW_PORT_MAPPING", "off");
  ServiceHomes homes(world);  // each bound once its home relay and its discovered address show
  auto seen = discovered(*homes.computer);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ip.to_string(), "10.253.2.2") << "router B's outside address, as the relay saw it";
  const auto carried = as_a_link_carries(*homes.computer);
  EXPECT_TRUE(carried.first_relay());
  for (const auto& ip : carried.ip_addrs()) EXPECT_NE(ip, *seen) << "the peer must find the public address itself";
  auto served = homes.b.start(echo(*homes.computer));
  auto dialled = homes.a.start([](peer::Endpoint from, peer::EndpointAddress to) -> Task<std::optional<char>> {
    auto c = co_await from.connect(to, kAlpn);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
    if (!c) co_return std::nullopt;
    auto took = co_await until_direct(*c, 15s);
    char kind = path_kind(*c);
    auto s = co_await c->open_bi();
    if (s) {
      std::vector<std::uint8_t> hello{'h', 'i'}, back(2);
      EXPECT_TRUE(co_await s->first.write_all(hello));
      auto n = co_await s->second.read(back);
      EXPECT_TRUE(n && *n == 2 && back == hello);
    }
    c->close(0, "done");
    co_return took ? std::optional<char>(kind) : std::nullopt;
  }(*homes.visitor, carried));
  ASSERT_EQ(dialled.wait_for(60s), std::future_status::ready) << "timed out";
  EXPECT_EQ(dialled.get(), std::optional<char>('d')) << "the peer in the other home never went direct";
  (void)served.wait_for(10s);
}

// Cuts (or mends) both homes' way to the relay at their routers, without a close.
void cut_relay(const World& w, bool on) {
  for (int i = 0; i < 2; ++i) {
    const std::string in = World::in(w.router[i]);
    if (!on) {
      peer::test::sh(in + "nft delete table inet relaycut");
      continue;
    }
    peer::test::sh(in + "nft add table inet relaycut");
    peer::test::sh(in + "nft 'add chain inet relaycut forward { type filter hook forward priority -10; policy accept; }'");
    for (auto dir : {"saddr", "daddr"})
      peer::test::sh(in + "nft add rule inet relaycut forward ip " + dir + " " + World::kRelayIp + " drop");
  }
}

// A session on the relay (the homes cannot reach each other directly) exchanging a message
// every 500 ms; the relay is cut for 20 s and restored; the session answers again well within
// its idle time-out and is still open.
void survives_a_cut(int runs) {
  if (!peer::test::may_run_namespace_tests()) GTEST_SKIP() << "not root";
  World world(Nat::kPortRestricted, Nat::kPortRestricted);
  world.block_direct(true);
  ServiceRelay relay(world);
  Env named("YW_RELAY_URL", relay.url()), mapping("YW_PORT_MAPPING", "off");
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ServiceHomes homes(world);
    auto served = homes.b.start(echo(*homes.computer));
    auto session = homes.a.start([](World& w, peer::Endpoint from, peer::EndpointAddress to) -> Task<bool> {
      auto c = co_await from.connect(to, kAlpn);
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().alternate());
      if (!c) co_return false;
      auto s = co_await c->open_bi();
      if (!s) co_return false;
      std::vector<std::uint8_t> hello{'p', 'i', 'n', 'g'}, back(4);
      auto round = [&]() -> Task<bool> {
        if (!co_await s->first.write_all(hello)) co_return false;
        std::size_t got = 0;
        while (got < 4) {
          auto n = co_await s->second.read(std::span(back).subspan(got));
          if (!n || *n == 0) co_return false;
          got += *n;
        }
        co_return back == hello;
      };
      for (int i = 0; i < 4; ++i) {
        if (!co_await round()) co_return false;
        co_await sleep_ms(500);
      }
      cut_relay(w, true);
      // Messages go out into the cut (and wait on QUIC's retransmissions) while it lasts.
      auto cut_at = now();
      for (int i = 0; i < 3; ++i) (void)co_await s->first.write_all(hello);
      while (now() - cut_at < 20s) co_await sleep_ms(200);
      cut_relay(w, false);
      // What was written into the cut comes back first, then a fresh round.
      std::size_t pending = 12, got = 0;
      std::vector<std::uint8_t> drain(12);
      while (got < pending) {
        auto n = co_await s->second.read(std::span(drain).subspan(got));
        if (!n || *n == 0) co_return false;
        got += *n;
      }
      bool answered = co_await round();
      EXPECT_LT(now() - cut_at, 45s);
      c->close(0, "done");
      co_return answered;
    }(world, *homes.visitor, as_a_link_carries(*homes.computer)));
    ASSERT_EQ(session.wait_for(90s), std::future_status::ready) << "timed out";
    EXPECT_TRUE(session.get()) << "the session did not survive the cut";
    (void)served.wait_for(10s);
  }
}

// Twenty runs in all, five to a test entry so each stays well inside its time limit.
TEST(RelayCutA, TheSessionSurvivesATwentySecondCut) { survives_a_cut(5); }
TEST(RelayCutB, TheSessionSurvivesATwentySecondCut) { survives_a_cut(5); }
TEST(RelayCutC, TheSessionSurvivesATwentySecondCut) { survives_a_cut(5); }
TEST(RelayCutD, TheSessionSurvivesATwentySecondCut) { survives_a_cut(5); }

}  // namespace
}  // namespace yw::p2p::relay
