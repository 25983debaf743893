/*
 * Checks how adapter lists become a State: which addresses count as loopback or regular, which
 * flags they set, and which changes make two states differ. Most tests feed hand-built
 * AdapterRecords to State::from_adapters or Interface::from_adapter, so their results do not
 * depend on the machine. Two others pin the error texts and the threshold for noticing a sleep.
 * The last test reads the real system through internal::list_adapters, so it needs a host where
 * netlink sockets open and loopback is up.
 */
#include "netmon/interfaces.hpp"

#include <gtest/gtest.h>

#include "netmon/default_route.hpp"
#include "netmon/internal/netlink.hpp"
#include "netmon/monitor.hpp"

namespace yw::netmon::interfaces {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid address literal.
IpNet net(const char* text, std::uint8_t prefix) { return IpNet{*IpAddr::parse(text), prefix}; }

// Fills the three IPv6 vectors together, since from_adapters expects them in step. The records
// share index 7, so a test that has to tell two adapters apart must set the index itself.
AdapterRecord adapter(std::string name, std::uint32_t flags, std::vector<IpNet> v4, std::vector<IpNet> v6 = {}) {
  AdapterRecord a;
  a.name = std::move(name);
  a.index = 7;
  a.flags = flags;
  a.ipv4 = std::move(v4);
  for (const IpNet& n : v6) {
    a.ipv6.push_back(n);
    a.ipv6_scope_ids.push_back(0);
    a.ipv6_flags.push_back({});
  }
  return a;
}

// Keeps the order of the input, so comparing the texts also checks how the addresses were sorted.
std::vector<std::string> texts(const std::vector<IpAddr>& ips) {
  std::vector<std::string> out;
  for (const IpAddr& ip : ips) out.push_back(ip.to_string());
  return out;
}

// Both sets include kFlagUp; the tests describe an adapter that is down by passing kFlagBroadcast
// alone.
constexpr std::uint32_t kEther = kFlagUp | kFlagBroadcast | kFlagMulticast;
constexpr std::uint32_t kLoop = kFlagUp | kFlagLoopback | kFlagMulticast;

TEST(InterfaceState, ClassifiesLocalAddressesAsTheTableSays) {
  struct Case {
    const char* what;
    std::vector<AdapterRecord> adapters;
    std::vector<std::string> loopback, regular;
    bool have_v4, have_v6;
  };
  std::vector<Case> cases = {
      {"no adapters", {}, {}, {}, false, false},
      {"only link-local v4 falls back", {adapter("a", kEther, {net("169.254.10.20", 16)})}, {}, {"169.254.10.20"},
       true, false},
      {"link-local dropped beside a regular",
       {adapter("a", kEther, {net("192.168.1.5", 24)}), adapter("b", kEther, {net("169.254.10.20", 16)})}, {},
       {"192.168.1.5"}, true, false},
      {"unique-local falls back, fe80 nowhere", {adapter("a", kEther, {}, {net("fd12::1", 64), net("fe80::1", 64)})},
       {}, {"fd12::1"}, false, true},
      {"unique-local discarded beside global", {adapter("a", kEther, {}, {net("2001:db8::1", 64), net("fd12::1", 64)})},
       {}, {"2001:db8::1"}, false, true},
      {"loopback adapter", {adapter("lo", kLoop, {net("127.0.0.1", 8)}, {net("::1", 128)})}, {"127.0.0.1", "::1"}, {},
       false, false},
      {"tunnel up", {adapter("tun0", kFlagUp | kFlagPointToPoint | kFlagMulticast, {net("10.8.0.2", 24)})}, {},
       {"10.8.0.2"}, true, false},
      {"down adapter counts for nothing", {adapter("a", kFlagBroadcast, {net("192.168.1.5", 24)})}, {}, {}, false,
       false},
      {"v4-mapped is v4 but sets no flag", {adapter("a", kEther, {}, {net("::ffff:192.168.1.7", 96)})}, {},
       {"192.168.1.7"}, false, false},
      {"sorted, v4 before v6",
       {adapter("a", kEther, {net("10.0.0.9", 8), net("10.0.0.3", 8)}, {net("2001:db8::2", 64)}),
        adapter("b", kEther, {net("10.0.0.1", 8)})},
       {}, {"10.0.0.1", "10.0.0.3", "10.0.0.9", "2001:db8::2"}, true, true},
  };
  for (const Case& c : cases) {
    State s = State::from_adapters(c.adapters, std::nullopt);
    EXPECT_EQ(texts(s.local_addresses.loopback), c.loopback) << c.what;
    EXPECT_EQ(texts(s.local_addresses.regular), c.regular) << c.what;
    EXPECT_EQ(s.have_v4, c.have_v4) << c.what;
    EXPECT_EQ(s.have_v6, c.have_v6) << c.what;
  }
}

TEST(InterfaceState, AddressesOfAnInterfaceAreSortedV4First) {
  // Both families go in with the higher address first, so the expected order cannot come from the
  // input order. std::get throws when the variant holds the other family, which also fails the
  // test.
  Interface i = Interface::from_adapter(
      adapter("a", kEther, {net("10.0.0.9", 8), net("10.0.0.3", 8)}, {net("fd00::2", 64), net("fd00::1", 64)}));
  ASSERT_EQ(i.addrs.size(), 4u);
  EXPECT_EQ(std::get<V4>(i.addrs[0]).net.addr.to_string(), "10.0.0.3");
  EXPECT_EQ(std::get<V4>(i.addrs[1]).net.addr.to_string(), "10.0.0.9");
  EXPECT_EQ(std::get<V6>(i.addrs[2]).net.addr.to_string(), "fd00::1");
}

TEST(InterfaceState, TheLaterOfTwoSameNamedAdaptersWinsButBothCount) {
  AdapterRecord first = adapter("same", kEther, {net("192.168.1.5", 24)});
  AdapterRecord second = adapter("same", kFlagBroadcast, {});
  second.index = 9;
  State s = State::from_adapters({first, second}, std::nullopt);
  ASSERT_EQ(s.interfaces.size(), 1u);
  EXPECT_EQ(s.interfaces.at("same").index, 9u);
  EXPECT_TRUE(s.have_v4);
  EXPECT_EQ(texts(s.local_addresses.regular), std::vector<std::string>{"192.168.1.5"});
}

TEST(InterfaceState, MajorDifferenceIgnoresNoiseAddressesAndUnsuspend) {
  AdapterRecord base = adapter("eth0", kEther, {net("192.168.1.5", 24)}, {net("2001:db8::1", 64)});
  State before = State::from_adapters({base}, std::string("eth0"));
  struct Case {
    const char* what;
    std::function<void(AdapterRecord&)> change;
    bool differs;
  };
  std::vector<Case> cases = {
      {"multicast v4", [](AdapterRecord& a) { a.ipv4.push_back(net("239.1.2.3", 32)); }, false},
      {"link-local v4", [](AdapterRecord& a) { a.ipv4.push_back(net("169.254.1.1", 16)); }, false},
      {"link-local v6",
       [](AdapterRecord& a) {
         // All three vectors must grow together, or the new address would have no scope id or
         // flags of its own.
         a.ipv6.push_back(net("fe80::5", 64));
         a.ipv6_scope_ids.push_back(2);
         a.ipv6_flags.push_back({});
       },
       false},
      {"tentative flag", [](AdapterRecord& a) { a.ipv6_flags[0].tentative = true; }, true},
      {"new regular address", [](AdapterRecord& a) { a.ipv4.push_back(net("192.168.1.6", 24)); }, true},
      {"index", [](AdapterRecord& a) { a.index = 8; }, true},
  };
  for (const Case& c : cases) {
    AdapterRecord changed = base;
    c.change(changed);
    State after = State::from_adapters({changed}, std::string("eth0"));
    // Compared in both directions, because a check that looked only for added addresses would miss
    // removed ones.
    EXPECT_EQ(before.differs_from(after), c.differs) << c.what;
    EXPECT_EQ(after.differs_from(before), c.differs) << c.what;
  }
  State other_route = State::from_adapters({base}, std::nullopt);
  EXPECT_TRUE(before.differs_from(other_route));
  // A wake from sleep changes operator== but not differs_from, so the two comparisons cannot stand
  // in for each other.
  State woke = before;
  woke.last_unsuspend = std::chrono::nanoseconds(5);
  EXPECT_FALSE(before.differs_from(woke));
  EXPECT_FALSE(before == woke);
  // Equality ignores the addresses of an interface that is down.
  AdapterRecord down = adapter("eth1", kFlagBroadcast, {net("10.1.1.1", 8)});
  AdapterRecord down_changed = adapter("eth1", kFlagBroadcast, {net("10.1.1.2", 8)});
  EXPECT_TRUE(State::from_adapters({down}, std::nullopt) == State::from_adapters({down_changed}, std::nullopt));
  EXPECT_TRUE(State::from_adapters({}, std::nullopt) == State::from_adapters({}, std::nullopt));
}

// display() gives the outer text alone, while report() adds the cause after a colon: "netlink"
// becomes "netlink: Permission denied".
TEST(InterfaceState, ErrorTexts) {
  RouteError none{RouteError::NoRoute{}, std::nullopt};
  EXPECT_EQ(none.display(), "not route found");
  EXPECT_EQ(none.debug_alt(), "NoRoute {\n    meta: None,\n}");
  RouteError netlink{RouteError::Netlink{"Permission denied"}, std::nullopt};
  EXPECT_EQ(netlink.display(), "netlink");
  EXPECT_EQ(netlink.report(), "netlink: Permission denied");
  EXPECT_EQ((MonitorError{MonitorError::ChannelClosed{}, {}}.display()), "channel closed");
  EXPECT_EQ((MonitorError{MonitorError::Actor{"netlink: x"}, {}}.report()), "actor error: netlink: x");
}

TEST(InterfaceState, ASleepIsMoreThanOneAndAHalfPeriods) {
  using namespace std::chrono_literals;
  // With a period of 15 s the limit is 22.5 s. Exactly 22.5 s is not yet a jump, and one
  // nanosecond more is.
  EXPECT_FALSE(is_time_jump(15s));
  EXPECT_FALSE(is_time_jump(22s + 500ms));
  EXPECT_TRUE(is_time_jump(22s + 500ms + 1ns));
  EXPECT_TRUE(is_time_jump(40s));
}

TEST(InterfaceState, TheSystemListHasTheLoopbackInterfaceUp) {
  auto adapters = internal::list_adapters();
  // ASSERT leaves the test here on failure, before the result is dereferenced below.
  ASSERT_TRUE(adapters.has_value()) << adapters.error().message;
  State s = State::from_adapters(*adapters, std::nullopt);
  bool found = false;
  for (const auto& [name, i] : s.interfaces)
    if (i.is_loopback() && i.is_up()) found = true;
  EXPECT_TRUE(found) << s.debug();
  EXPECT_FALSE(s.local_addresses.loopback.empty()) << s.debug();
}

}  // namespace
}  // namespace yw::netmon::interfaces
