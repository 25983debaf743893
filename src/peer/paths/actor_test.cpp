/*
 * Tests how the path layer chooses and publishes direct addresses and when it runs network
 * reports. The address, back-off and period rules are checked directly, while the actor runs
 * against a hand-moved clock, a fake port mapper and a scripted reporter, so a minute of reports
 * takes little real time. Closing and tick logging go through a real Endpoint in real time. The
 * link-change tests change addresses and routes, so one test makes a network namespace and starts
 * this program again inside it, with an environment variable telling the second run where it is.
 */
#include "peer/paths/actor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <set>

#include "core/test_log.hpp"
#include "core/test_network.hpp"
#include "peer/endpoint.hpp"
#include "peer/paths/direct_addrs.hpp"
#include "peer/paths/path_layer.hpp"
#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

using test::eventually;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netmon::IpAddr;
using netmon::SocketAddr;

// The text must be a valid address, since the parse result is dereferenced unchecked.
SocketAddr sock_addr(const char* ip, std::uint16_t port) { return SocketAddr{*IpAddr::parse(ip), port, 0, 0}; }

// Builds a machine with one interface, eth0. Deprecated IPv6 addresses go into the regular list as
// well, so only the flag on the interface tells them from usable ones.
netmon::interfaces::State interfaces(std::vector<const char*> regular, std::vector<const char*> loopback = {},
                                     std::vector<const char*> deprecated_v6 = {}) {
  netmon::interfaces::State s;
  for (auto r : regular) s.local_addresses.regular.push_back(*IpAddr::parse(r));
  for (auto l : loopback) s.local_addresses.loopback.push_back(*IpAddr::parse(l));
  netmon::interfaces::Interface eth;
  eth.name = "eth0";
  for (auto d : deprecated_v6) {
    netmon::interfaces::V6 v6;
    v6.net.addr = *IpAddr::parse(d);
    v6.flags.deprecated = true;
    eth.addrs.emplace_back(v6);
    s.local_addresses.regular.push_back(v6.net.addr);
  }
  s.interfaces.emplace("eth0", eth);
  return s;
}

std::string text(const std::vector<DirectAddr>& addrs) { return direct_addrs_text(addrs); }

TEST(DirectAddrs, EachSourceWithItsKindFirstSourceWinning) {
  // The IPv4 variants share one observed address and differ in the mapping flags alone, so a
  // different expected list can come only from those flags.
  ReportSummary varies;
  varies.global_v4 = sock_addr("203.0.113.7", 40000);
  varies.mapping_varies_by_dest_ipv4 = true;
  ReportSummary steady = varies;
  steady.mapping_varies_by_dest_ipv4 = false;
  ReportSummary unknown = varies;
  // Unknown is a state apart from false, but the cases below expect it to add no local-port
  // address either.
  unknown.mapping_varies_by_dest_ipv4.reset();
  ReportSummary v6_says_varies = steady;
  v6_says_varies.mapping_varies_by_dest_ipv6 = true;
  ReportSummary with_v6;
  with_v6.global_v6 = sock_addr("2001:db8::1", 41000);

  struct Case {
    const char* name;
    DirectAddrInputs in;
    std::string expected;
  };
  // The bind port is 0, meaning no port was configured, while the local port is the one the socket
  // got. Cases that need a configured port overwrite both lists.
  auto wildcard = [](std::uint16_t port, netmon::interfaces::State state) {
    DirectAddrInputs in;
    in.ip_bind_addrs = {sock_addr("0.0.0.0", 0)};
    in.ip_local_addrs = {sock_addr("0.0.0.0", port)};
    in.interfaces = std::move(state);
    return in;
  };
  // Works on its own copy of the inputs, so each case can state just what it changes.
  auto with = [](DirectAddrInputs in, auto change) {
    change(in);
    return in;
  };
  std::vector<Case> cases = {
      {"wildcard bind: the regular addresses with the bound port", wildcard(51000, interfaces({"192.168.1.20"}, {"127.0.0.1"})),
       "{192.168.1.20:51000 (Local)}"},
      {"no network: loopback", wildcard(51000, interfaces({}, {"127.0.0.1"})), "{127.0.0.1:51000 (Local)}"},
      {"no network but a port mapping: no loopback",
       with(wildcard(51000, interfaces({}, {"127.0.0.1"})), [](auto& in) { in.portmapped = sock_addr("203.0.113.9", 1234); }),
       "{203.0.113.9:1234 (Portmapped)}"},
      {"specific bind: its own address only",
       with(wildcard(0, interfaces({"192.168.1.20", "10.0.0.2"})),
            [](auto& in) {
              in.ip_bind_addrs = {sock_addr("192.168.1.20", 0)};
              in.ip_local_addrs = {sock_addr("192.168.1.20", 51000)};
            }),
       "{192.168.1.20:51000 (Local)}"},
      {"varying mapping with a configured port: the discovered and the local-port address",
       with(wildcard(0, interfaces({})),
            [&](auto& in) {
              // The configured port 7777 is not 0 and the mapping varies, so the observed IP is
              // offered twice: with the observed port 40000 and with 7777.
              in.ip_bind_addrs = {sock_addr("0.0.0.0", 7777)};
              in.ip_local_addrs = {sock_addr("0.0.0.0", 7777)};
              // The loopback address is there to show that it is left out once a report has given
              // other addresses.
              in.interfaces = interfaces({}, {"127.0.0.1"});
              in.report = varies;
            }),
       "{203.0.113.7:7777 (Qad4LocalPort), 203.0.113.7:40000 (Qad)}"},
      {"varying mapping said by IPv6 only counts too",
       with(wildcard(0, interfaces({})),
            [&](auto& in) {
              in.ip_bind_addrs = {sock_addr("0.0.0.0", 7777)};
              in.ip_local_addrs = {sock_addr("0.0.0.0", 7777)};
              // Here the IPv4 flag says steady and the IPv6 flag says varying; the varying one
              // decides, even for the IPv4 address.
              in.report = v6_says_varies;
            }),
       "{203.0.113.7:7777 (Qad4LocalPort), 203.0.113.7:40000 (Qad)}"},
      {"steady mapping: no local-port address",
       with(wildcard(0, interfaces({})),
            [&](auto& in) {
              in.ip_bind_addrs = {sock_addr("0.0.0.0", 7777)};
              in.ip_local_addrs = {sock_addr("0.0.0.0", 7777)};
              in.report = steady;
            }),
       "{203.0.113.7:40000 (Qad)}"},
      {"unknown mapping: no local-port address",
       with(wildcard(0, interfaces({})),
            [&](auto& in) {
              in.ip_bind_addrs = {sock_addr("0.0.0.0", 7777)};
              in.ip_local_addrs = {sock_addr("0.0.0.0", 7777)};
              in.report = unknown;
            }),
       "{203.0.113.7:40000 (Qad)}"},
      {"every port 0: no local-port address", with(wildcard(0, interfaces({})), [&](auto& in) { in.report = varies; }),
       "{203.0.113.7:40000 (Qad)}"},
      {"mapped and observed alike: port-mapped once",
       with(wildcard(0, interfaces({})),
            [&](auto& in) {
              in.portmapped = sock_addr("203.0.113.7", 40000);
              in.report = steady;
            }),
       "{203.0.113.7:40000 (Portmapped)}"},
      {"observed IPv6", with(wildcard(0, interfaces({})), [&](auto& in) { in.report = with_v6; }), "{[2001:db8::1]:41000 (Qad)}"},
      {"deprecated IPv6 left out, also when configured",
       with(wildcard(0, interfaces({"2001:db8::7"}, {}, {"2001:db8::9"})),
            [](auto& in) {
              // 2001:db8::9 comes in twice, as a local address and as a configured one, and must
              // be dropped both times. 2001:db8::7 shows that the other IPv6 addresses stay.
              in.ip_bind_addrs = {sock_addr("::", 0)};
              in.ip_local_addrs = {sock_addr("::", 9000)};
              // The second configured address belongs to no interface, so it is listed with the
              // Config kind.
              in.configured = {sock_addr("2001:db8::9", 9000), sock_addr("198.51.100.1", 9)};
            }),
       "{198.51.100.1:9 (Config), [2001:db8::7]:9000 (Local)}"},
      {"a configured address that is local stays local",
       with(wildcard(51000, interfaces({"192.168.1.20"})), [](auto& in) { in.configured = {sock_addr("192.168.1.20", 51000)}; }),
       "{192.168.1.20:51000 (Local)}"},
      {"link-local IPv4 used only without any other address: the IPv6 one wins",
       with(wildcard(0, interfaces({"2001:db8::5"})),
            [](auto& in) {
              // The machine has no IPv4 address, so the IPv4 socket adds nothing, and the IPv6
              // address must take port 6000 from its own socket, not 5000.
              in.ip_bind_addrs = {sock_addr("0.0.0.0", 0), sock_addr("::", 0)};
              in.ip_local_addrs = {sock_addr("0.0.0.0", 5000), sock_addr("::", 6000)};
            }),
       "{[2001:db8::5]:6000 (Local)}"},
  };
  for (auto& c : cases) {
    // Names the failing case in the output; as the check is an EXPECT, the remaining cases still
    // run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(compute_direct_addrs(c.in)), c.expected);
  }
}

TEST(NoRouteWait, ChecksBackOffToOneSecondAndGiveUpAfterFiveSeconds) {
  using T = NoRouteWait::TimePoint;
  // The wait takes the time as an argument, so the test can start at zero and jump from deadline
  // to deadline without sleeping.
  T zero{};
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> route_at;  // none: never
    std::vector<int> checks_ms;
    bool is_major_after_minor;
  };
  // The gaps are 100, 200, 400 and 800 ms and then 1000 ms, which gives the sums listed here.
  std::vector<Case> cases = {
      {"never a route: refresh at the first check past 5 s", std::nullopt, {100, 300, 700, 1500, 2500, 3500, 4500, 5500}, true},
      {"route after 1 s: refresh at the check after it", 1000ms, {100, 300, 700, 1500}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wait = NoRouteWait::start(zero, c.is_major_after_minor);
    std::vector<int> seen;
    // Bounded so that a wait which does not end shows up as a wrong list instead of a hanging
    // test.
    for (int i = 0; i < 20; ++i) {
      auto at = wait.deadline;
      seen.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(at - zero).count()));
      wait.is_major |= false;  // a later minor change does not clear a major one
      // A route that appears at 1000 ms is missed by the check at 700 ms and found by the one at
      // 1500 ms.
      bool usable = c.route_at && at - zero >= *c.route_at;
      if (wait.check(at, usable)) break;
    }
    EXPECT_EQ(seen, c.checks_ms);
    EXPECT_EQ(wait.is_major, c.is_major_after_minor);
  }
}

TEST(ReportPeriod, DrawnFromTwentyToTwentySixSecondsAtNanoseconds) {
  // A fixed seed makes the draws the same in each run of the test.
  std::mt19937_64 random(7);
  std::set<std::int64_t> distinct;
  for (int i = 0; i < 2000; ++i) {
    auto p = draw_report_period(random);
    ASSERT_GE(p, 20s);
    ASSERT_LE(p, 26s);
    // The last three digits of the nanosecond count. Periods drawn in whole microseconds or
    // coarser would leave 0 here each time, so over 100 distinct values prove the finer unit.
    distinct.insert(p.count() % 1000);
  }
  EXPECT_GT(distinct.size(), 100u);  // not whole milliseconds
}

// A port mapper the test drives: what the router gave comes from the test.
struct FakeMapper final : PortMapper {
  // Stays empty until the path layer names a port, so a test can tell no call from a call with
  // port 0.
  std::optional<std::uint16_t> local_port;
  int procured = 0, deactivated = 0, closed = 0;
  // The tests call set on this one after the layer has taken its copy through external, and expect
  // the actor to see the change.
  Watchable<std::optional<SocketAddr>> ext{std::nullopt};
  void set_local_port(std::uint16_t port) override { local_port = port; }
  void procure() override { ++procured; }
  void deactivate() override { ++deactivated; }
  Watchable<std::optional<SocketAddr>> external() const override { return ext; }
  Task<void> close() override {
    ++closed;
    co_return;
  }
};

// A short real sleep that gives the actor's coroutines a turn on the io_context after the test
// clock or an input has changed.
Task<void> step() {
  co_await test::sleep_ms(2);
}

// The actor reacts to every link change of the machine it runs on, and other tests add and
// remove links beside it: each case runs in a network namespace of its own, with only a
// loopback link, and comes back at the end.
struct ActorFixture : ::testing::Test {
  // Declared first, so the namespace is entered before the io_context and the other members exist
  // and is left after they are gone.
  yw::testing::OwnNetwork network;
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeMapper> mapper = std::make_shared<FakeMapper>();
  // The test clock's time at the start of each report. The vector below holds the full flag of the
  // same report at the same index.
  std::vector<ManualClock::TimePoint> reports;
  std::vector<bool> full;
  // What the scripted reporter returns; left empty, it stands for a report that found nothing.
  std::optional<ReportSummary> answer;
  // While true, the reporter does not return. It is read again after each step, so a test can
  // release a report that is already running.
  bool hang = false;

  PathLayer::Options options(bool with_relay) {
    PathLayer::Options o;
    o.key = SecretKey::generate();
    o.transports.emplace_back(IpConfig{*IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false});
    // Never dialled: no report here names a home relay.
    if (with_relay) o.transports.emplace_back(RelayMap::from({RelayConfig{*RelayUrl::parse("http://127.0.0.1:9"), {}, {}}}));
    o.clock = clock;
    o.port_mapper = mapper;
    // Holds a plain pointer to the fixture, so the tests close the layer before they end. The
    // cancel token is ignored on purpose of the hang case: the actor itself has to give up on a
    // report that does not come back.
    o.net_reporter = [this](IfStateDetails, bool is_full, CancelToken) -> Task<std::optional<ReportSummary>> {
      // Recorded before the possible hang, so an abandoned report is counted too.
      reports.push_back(clock->now());
      full.push_back(is_full);
      while (hang) co_await step();
      co_return answer;
    };
    return o;
  }

  // The 60 s limit is apart from the test clock: a body may move that clock on by 90 s and still
  // finish well inside it.
  template <class F>
  void run(F body) {
    test::run_within(io, 60s, [&]() -> Task<bool> {
      co_await body();
      co_return true;
    }());
  }

  // Takes the layer through its closing steps in order: cancel the tokens, end the runtime's
  // tasks, release what it holds, then mark it closed. The layer is passed by value so that it
  // lives until the last step, and the function is static so the namespace tests can use it too.
  static Task<void> close(std::shared_ptr<PathLayer> s) {
    s->closing_token().cancel();
    s->shutdown_token().cancel();
    co_await s->runtime()->shutdown();
    co_await s->release();
    s->set_closed();
  }

  // Moves the test clock on in steps of 100 ms, letting the actor run after each.
  Task<void> advance(std::chrono::milliseconds by) {
    // Small steps let a timer that fires be handled and set anew before the clock moves further.
    // One big jump would run several periods into one. The last step is cut to what is left: 250
    // ms goes as 100, 100 and 50.
    for (auto left = by; left > 0ms; left -= 100ms) {
      clock->advance(std::min(left, std::chrono::milliseconds(100)));
      co_await step();
    }
  }
};

TEST_F(ActorFixture, TheFirstReportRunsAtOnceAndTheNextOnesTwentyToTwentySixSecondsLater) {
  answer = ReportSummary{};
  run([&]() -> Task<void> {
    auto s = co_await PathLayer::spawn(options(true));
    // ASSERT macros contain a plain return, which a coroutine does not allow, so the bodies use
    // EXPECT followed by co_return.
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    auto start = clock->now();
    // Lets the first report start before the clock has moved at all.
    co_await step();
    co_await advance(90s);
    // With gaps of at most 26 s the reports start no later than about 0, 26, 52 and 78 s, so 90 s
    // hold at least four.
    EXPECT_GE(reports.size(), 4u);
    if (!reports.empty()) {
      EXPECT_LT(reports.front() - start, 200ms);
    }
    for (std::size_t i = 1; i < reports.size(); ++i) {
      auto gap = reports[i] - reports[i - 1];
      EXPECT_GE(gap, 20s) << i;
      // The extra 200 ms allow for the clock moving in steps of 100 ms, which lets a timer be
      // noticed a step late.
      EXPECT_LE(gap, 26s + 200ms) << i;
    }
    for (bool f : full) EXPECT_FALSE(f);  // periodic reports are not full ones
    // Each report asked the mapper for a mapping first.
    EXPECT_EQ(mapper->procured, static_cast<int>(reports.size()));
    co_await close(*s);
  });
}

TEST_F(ActorFixture, AReportThatNeverEndsIsAbandonedAfterTenSecondsAndTheNextTickRunsAgain) {
  // Set before the layer is spawned, so that the very first report is caught.
  hang = true;
  run([&]() -> Task<void> {
    auto s = co_await PathLayer::spawn(options(true));
    if (!s) co_return;
    co_await advance(9s);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_FALSE((*s)->net_report().has_value());
    // Brings the clock to 39 s. The second report starts between 20 and 26 s, and a third could
    // not start before 40 s, so the count is exactly 2.
    co_await advance(30s);
    // Abandoned at 10 s; the next periodic tick is due a period after the first.
    EXPECT_EQ(reports.size(), 2u);
    // Lets a reporter that is still looping return before the layer is closed.
    hang = false;
    co_await close(*s);
  });
}

TEST_F(ActorFixture, AMappedAddressBecomesADirectAddressAndTheMappingGoesAtClose) {
  answer = ReportSummary{};
  run([&]() -> Task<void> {
    auto s = co_await PathLayer::spawn(options(true));
    if (!s) co_return;
    // The first IPv4 port is the one to map.
    EXPECT_EQ(mapper->local_port, (*s)->local_addrs().front().port);
    co_await advance(1s);
    // Counted after the first report has started. The next periodic one is at least 20 s away, so
    // one more within the following second can come only from the new mapping.
    auto before = reports.size();
    mapper->ext.set(sock_addr("203.0.113.7", 40000));
    co_await advance(1s);
    EXPECT_EQ(reports.size(), before + 1) << "a new external address asks for a report";
    auto direct = (*s)->direct_addrs();
    EXPECT_NE(std::find(direct.begin(), direct.end(), DirectAddr{sock_addr("203.0.113.7", 40000), DirectAddrType::kPortmapped}),
              direct.end())
        << direct_addrs_text(direct);
    co_await close(*s);
    EXPECT_EQ(mapper->closed, 1);
  });
}

TEST_F(ActorFixture, WithoutRelaysNoReportRunsAndTheAddressesStillFollowTheMapper) {
  run([&]() -> Task<void> {
    auto s = co_await PathLayer::spawn(options(false));
    if (!s) co_return;
    // Long enough for at least two report periods, so a report that runs without relays would
    // show.
    co_await advance(60s);
    EXPECT_TRUE(reports.empty());
    // A mapping is asked for as part of a report, so without reports the mapper is not asked
    // either.
    EXPECT_EQ(mapper->procured, 0);
    mapper->ext.set(sock_addr("203.0.113.8", 40001));
    co_await advance(1s);
    auto direct = (*s)->direct_addrs();
    EXPECT_NE(std::find(direct.begin(), direct.end(), DirectAddr{sock_addr("203.0.113.8", 40001), DirectAddrType::kPortmapped}),
              direct.end())
        << direct_addrs_text(direct);
    co_await close(*s);
  });
}

// What the address-lookup services are handed, in order.
struct Recording final : AddressLookup {
  // Shared, because the service itself is moved into the layer while the test goes on reading what
  // was published.
  std::shared_ptr<std::vector<EndpointData>> seen = std::make_shared<std::vector<EndpointData>>();
  std::string debug() const override { return "Recording"; }
  void publish(const EndpointData& data) override { seen->push_back(data); }
  std::unique_ptr<LookupStream> resolve(const EndpointId&) override { return nullptr; }
};

TEST_F(ActorFixture, OnlyAChangeOfTheEndpointsDataReachesThePublisher) {
  yw::testing::CapturedLog log("yw_peer::socket=trace");
  // Kept outside the coroutine, since the log is checked after the layer has been closed.
  std::optional<netmon::SocketAddr> moved_to;
  run([&]() -> Task<void> {
    auto s = co_await PathLayer::spawn(options(false));
    if (!s) co_return;
    auto recording = std::make_unique<Recording>();
    // Taken before the service is moved away on the next line; afterwards the pointer to it is
    // empty.
    auto seen = recording->seen;
    (*s)->address_lookup().add(std::move(recording));
    co_await advance(1s);
    EXPECT_EQ(seen->size(), 1u) << "the data known at start, once";
    const auto mapped = sock_addr("203.0.113.9", 40002);
    mapper->ext.set(mapped);
    co_await advance(1s);
    EXPECT_EQ(seen->size(), 2u) << "a new direct address, once";
    if (seen->size() >= 2) {
      EXPECT_TRUE(seen->back().addrs.contains(TransportAddr(mapped))) << seen->back().debug();
    }
    // Recomputed without a change: nothing new to publish.
    (*s)->post(ActorMessage::kDirectAddrRefresh);
    // Time for the refresh to be handled; without this wait the count below would hold even if a
    // second publication were on its way.
    co_await advance(1s);
    EXPECT_EQ(seen->size(), 2u);
    // A new local port is published as the endpoint's data once the addresses are recomputed;
    // the pass that only sees the transports move has nothing new to say.
    EXPECT_TRUE((*s)->rebind_on_new_ports().has_value());
    co_await advance(1s);
    // The ports have moved but the direct addresses are not yet recomputed, so the published data
    // is unchanged and the count stays at 2.
    EXPECT_EQ(seen->size(), 2u);
    (*s)->post(ActorMessage::kDirectAddrRefresh);
    co_await advance(1s);
    EXPECT_EQ(seen->size(), 3u);
    // Read after the rebind, so this is the new port, which the third publication must contain.
    const auto moved = (*s)->local_addrs().front();
    moved_to = moved;
    if (seen->size() >= 3) {
      EXPECT_TRUE(seen->back().addrs.contains(TransportAddr(moved))) << seen->back().debug();
    }
    co_await close(*s);
  });
  // The pass that saw the transports move says where they are now.
  ASSERT_TRUE(moved_to.has_value());
  auto text = log.text();
  auto at = text.find("local addrs");
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts the text from the match to the end of its line, so the address must stand in this very
  // entry and not somewhere later in the log.
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find("addrs=[" + moved_to->to_string() + "]"), std::string::npos) << line;
}

// A relay whose probe ends never answer: its TCP port takes connections (the kernel does, with
// no accept) but says nothing, and its discovery port swallows every request.
struct SilentRelay {
  int tcp = -1, udp = -1;
  std::uint16_t tcp_port = 0, udp_port = 0;
  SilentRelay() {
    // The port is handed back through the second argument, so config can name the sockets actually
    // bound.
    tcp = bind_loopback(SOCK_STREAM, tcp_port);
    ::listen(tcp, 16);
    udp = bind_loopback(SOCK_DGRAM, udp_port);
  }
  ~SilentRelay() {
    ::close(tcp);
    ::close(udp);
  }
  // Binds a socket to a free loopback port. Port 0 lets the kernel choose, and getsockname then
  // tells which one it was. A failure to create or bind throws, so a test does not go on with an
  // unusable relay.
  static int bind_loopback(int type, std::uint16_t& port) {
    // Close-on-exec keeps the socket out of programs that other tests start.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
  }
  RelayConfig config() const {
    return RelayConfig{*RelayUrl::parse("http://127.0.0.1:" + std::to_string(tcp_port)), RelayQuicConfig{udp_port}, {}};
  }
};

TEST(PathLayerClose, EndsARunningNetworkReportAtOnce) {
  SilentRelay relay;
  yw::testing::CapturedLog log("yw_peer=trace,net_report=trace");
  asio::io_context io;
  std::chrono::steady_clock::duration took{};
  test::run_within(io, 60s, [&]() -> Task<bool> {
    IpConfig ip{*IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false};
    auto builder =
        Builder().default_crypto_provider().transports({ip, RelayMap::from({relay.config()})}).port_mapping_off(true);
    auto bound = co_await Endpoint::bind(std::move(builder));
    EXPECT_TRUE(bound.has_value());
    if (!bound) co_return false;
    // The first report starts at once; its probes would wait seconds for their time-outs.
    auto until = std::chrono::steady_clock::now() + 10s;
    // Polls the log until the report has begun. Closing earlier would test a layer with no report
    // running. If the line does not come within 10 s, the checks at the end fail.
    while (log.text().find("net_report starting") == std::string::npos && std::chrono::steady_clock::now() < until)
      co_await test::sleep_ms(20);
    // Gives the report time to get from its opening log line to waiting on its probes.
    co_await test::sleep_ms(200);
    auto start = std::chrono::steady_clock::now();
    co_await bound->close();
    took = std::chrono::steady_clock::now() - start;
    co_return true;
  }());
  auto text = log.text();
  EXPECT_NE(text.find("net_report starting"), std::string::npos) << text;
  // The log must show the cancelled ending and not the normal one: a quick close alone could also
  // mean that the report had simply finished.
  EXPECT_NE(text.find("net_report cancelled"), std::string::npos) << text;
  EXPECT_EQ(text.find("net_report generated"), std::string::npos) << "the report ran to its end";
  // The probes' own time-out is 3 s: a close that waited for them took at least that.
  EXPECT_LT(took, 2s);
}

// The report tick's trace line says when it fired.
TEST(PathLayerLog, TheReportTickSaysItsInstant) {
  yw::testing::CapturedLog log("yw_peer::socket=trace");
  asio::io_context io;
  test::run_within(io, 60s, [&]() -> Task<bool> {
    IpConfig ip{*IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false};
    auto builder = Builder().default_crypto_provider().transports({ip}).port_mapping_off(true);
    auto bound = co_await Endpoint::bind(std::move(builder));
    EXPECT_TRUE(bound.has_value());
    if (!bound) co_return false;
    // Longer than the longest period of 26 s, and still inside the 60 s given to the whole run.
    auto until = std::chrono::steady_clock::now() + 40s;
    while (log.text().find("tick: re_stun") == std::string::npos && std::chrono::steady_clock::now() < until)
      co_await test::sleep_ms(100);
    co_await bound->close();
    co_return true;
  }());
  auto text = log.text();
  auto at = text.find("tick: re_stun");
  ASSERT_NE(at, std::string::npos) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);
  // The line is cut at the match, so this also checks that the instant follows the tick's name
  // directly.
  EXPECT_TRUE(line.starts_with("tick: re_stun Instant { secs: ")) << line;
  EXPECT_NE(line.find(", nanos: "), std::string::npos) << line;
}

}  // namespace
}  // namespace yw::peer

namespace yw::peer {
namespace {

// The tests below change addresses and routes: they run inside a network namespace of their
// own, as a second run of this program started by the test that made the namespace.
bool inside_namespace() { return std::getenv("YW_PATH_LAYER_NETNS") != nullptr; }
// Returns the raw status of system, where 0 means success. Output is thrown away, so callers that
// care must check the result.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(PathLayerInNamespace, RunsTheNamespaceTestsInANamespaceOfTheirOwn) {
  if (inside_namespace()) GTEST_SKIP() << "already inside";
  // The process number keeps test programs that run at the same time from using one name.
  std::string ns = "ywsockact" + std::to_string(getpid());
  if (sh("ip netns add " + ns) != 0) {
    // As root or in CI the namespace is expected to work, so failing to make it is an error there;
    // for an ordinary user the tests are skipped with a notice.
    if (std::getenv("CI") || geteuid() == 0) FAIL() << "cannot create a network namespace";
    GTEST_SKIP() << "NOT RUN: the link-change tests need root to make a network namespace";
  }
  // A veth pair gives the tests a link without hardware: they put addresses and routes on va, and
  // vb is its other end, which must be up as well for va to carry.
  sh("ip netns exec " + ns + " ip link add va type veth peer name vb");
  for (auto dev : {"lo", "va", "vb"}) sh("ip netns exec " + ns + " ip link set " + dev + " up");
  char self[4096];
  // readlink does not end the text with a zero byte, so one byte of the buffer is held back for
  // it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // Starts this same program inside the namespace, limited to 120 s. The filter matches the
  // fixture below but not this test, whose suite name differs, and the variable makes the
  // fixture's tests run instead of skip.
  int status = std::system(("YW_PATH_LAYER_NETNS=1 timeout 120 ip netns exec " + ns + " " + self +
                            " --gtest_filter='PathLayerNamespace*' --gtest_brief=1")
                               .c_str());
  // Comes before the check of the result, so the namespace is removed when the inner tests fail
  // too.
  sh("ip netns del " + ns);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the tests inside the namespace failed (their output is above)";
}

struct PathLayerNamespace : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeMapper> mapper = std::make_shared<FakeMapper>();

  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a normal run does not touch the
    // machine's own routes.
    if (!inside_namespace()) GTEST_SKIP() << "runs inside the namespace test";
    // Each test starts from a bare link.
    sh("ip route del default");
    // The results are ignored: on the first test there is no route to delete, and the command
    // fails.
    sh("ip -6 route del default");
    sh("ip addr flush dev va");
  }

  // No clock is set here, unlike in the actor fixture: link changes come from the kernel in real
  // time.
  PathLayer::Options options(IpConfig ip) {
    PathLayer::Options o;
    o.key = SecretKey::generate();
    o.transports.emplace_back(ip);
    o.port_mapper = mapper;
    // A short debounce has a link change reported soon, which the timed waits below count on.
    o.monitor.debounce = 50ms;
    return o;
  }
  template <class F>
  void run(F body) {
    test::run_within(io, 60s, [&]() -> Task<bool> {
      co_await body();
      co_return true;
    }());
  }
  // Matches the kind as well as the address, so one learned from the port mapper does not count.
  static bool has(const std::vector<DirectAddr>& list, const SocketAddr& a) {
    return std::any_of(list.begin(), list.end(), [&](auto& d) { return d.addr == a && d.typ == DirectAddrType::kLocal; });
  }
};

TEST_F(PathLayerNamespace, ANewAddressIsAMajorChangeThatRebindsAndJoinsTheDirectAddresses) {
  ASSERT_EQ(sh("ip addr add 10.97.0.2/24 dev va"), 0);
  ASSERT_EQ(sh("ip route add default via 10.97.0.1 dev va"), 0);
  yw::testing::CapturedLog log("yw_peer=debug,netmon=debug");
  run([&]() -> Task<void> {
    auto s = co_await PathLayer::spawn(options(IpConfig::v4_any()));
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    // Remembered from before the change. The new address is looked for with this port, so the
    // rebind has to keep it.
    auto port = (*s)->local_addrs().front().port;
    EXPECT_EQ(mapper->local_port, port);
    EXPECT_TRUE(has((*s)->direct_addrs(), sock_addr("10.97.0.2", port))) << direct_addrs_text((*s)->direct_addrs());
    EXPECT_EQ(sh("ip addr add 10.97.0.3/24 dev va"), 0);
    // Polled, because the change has to pass through the kernel, the monitor and the actor before
    // the list is updated.
    bool joined = co_await eventually([&] { return has((*s)->direct_addrs(), sock_addr("10.97.0.3", port)); });
    EXPECT_TRUE(joined) << direct_addrs_text((*s)->direct_addrs());
    EXPECT_GE((*s)->metrics().path_layer->actor_link_change.get(), 1u);
    co_await ActorFixture::close(*s);
  });
  auto text = log.text();
  EXPECT_NE(text.find("link change detected is_major=true"), std::string::npos) << text;
  EXPECT_NE(text.find("rebinding 0.0.0.0:"), std::string::npos) << text;
}

TEST_F(PathLayerNamespace, WithoutARouteTheRefreshWaitsUntilTheRouteIsBack) {
  ASSERT_EQ(sh("ip addr add 10.96.0.2/24 dev va"), 0);
  ASSERT_EQ(sh("ip route add default via 10.96.0.1 dev va"), 0);
  yw::testing::CapturedLog log("yw_peer=trace");
  run([&]() -> Task<void> {
    auto s = co_await PathLayer::spawn(options(IpConfig::v4_any()));
    if (!s) co_return;
    // Lets the start-up work settle, so that removing the route is seen as a change of its own.
    co_await test::sleep_ms(300);
    EXPECT_EQ(sh("ip route del default"), 0);
    // Long enough for the checks at about 0.1, 0.3 and 0.7 s. The next one, at about 1.5 s, comes
    // after the route has been restored.
    co_await test::sleep_ms(1000);
    EXPECT_EQ(sh("ip route add default via 10.96.0.1 dev va"), 0);
    co_await test::sleep_ms(1500);
    co_await ActorFixture::close(*s);
  });
  auto text = log.text();
  std::size_t retries = 0;
  // Counts the matches, each search starting one character past the last hit.
  for (auto at = text.find("no default route yet, retrying"); at != std::string::npos;
       at = text.find("no default route yet, retrying", at + 1))
    ++retries;
  // About 0.1, 0.3 and 0.7 s after the change, then the route is back by the next check.
  EXPECT_GE(retries, 3u) << text;
  // The upper bound shows that the retries stop once the route is back.
  EXPECT_LE(retries, 6u) << text;
}

TEST_F(PathLayerNamespace, IPv6OnlyOffersItsIPv6AddressAndMapsNothing) {
  // With nodad the kernel skips duplicate address detection, so the address is usable at once and
  // not tentative when the layer starts.
  ASSERT_EQ(sh("ip -6 addr add 2001:db8:97::2/64 dev va nodad"), 0);
  ASSERT_EQ(sh("ip -6 route add default via 2001:db8:97::1 dev va"), 0);
  run([&]() -> Task<void> {
    // The empty address is the IPv6 wildcard, so the layer has an IPv6 socket and no IPv4 one.
    auto o = options(IpConfig{netmon::IpAddr::v6({}), 0, 0, 0, true, false});
    auto s = co_await PathLayer::spawn(std::move(o));
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    auto port = (*s)->local_addrs().front().port;
    auto direct = (*s)->direct_addrs();
    // Compares the whole list, so an address offered beyond the expected one fails the test as
    // well.
    EXPECT_EQ(direct_addrs_text(direct), "{[2001:db8:97::2]:" + std::to_string(port) + " (Local)}");
    EXPECT_FALSE(mapper->local_port.has_value()) << "no IPv4 port to map";
    co_await ActorFixture::close(*s);
  });
}

}  // namespace
}  // namespace yw::peer
