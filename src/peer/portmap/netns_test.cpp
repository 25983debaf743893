// The port-mapping client against the fake gateway: the tests run in a network namespace whose
// only way out is a veth pair to a second namespace, where the fake gateway is the default
// route. The machine's real router is never reached.
#include "peer/portmap/mapper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <sstream>

#include "peer/paths/direct_addrs.hpp"
#include "peer/paths/path_layer.hpp"
#include "peer/test_support.hpp"

namespace yw::peer::portmap {
namespace {

using test::eventually;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netmon::IpAddr;
using netmon::SocketAddr;

constexpr const char* kEnv = "YW_PORTMAP_GATEWAY_NS";
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(PortmapInNamespace, RunsTheGatewayTestsBehindAFakeGateway) {
  if (std::getenv(kEnv)) GTEST_SKIP() << "already inside";
  std::string suffix = std::to_string(getpid());
  std::string client = "ywpmc" + suffix, gateway = "ywpmg" + suffix;
  if (sh("ip netns add " + client) != 0) {
    if (std::getenv("CI") || geteuid() == 0) FAIL() << "cannot create a network namespace";
    GTEST_SKIP() << "NOT RUN: the port-mapping tests need root to make network namespaces";
  }
  ASSERT_EQ(sh("ip netns add " + gateway), 0);
  std::string in_c = "ip netns exec " + client + " ", in_g = "ip netns exec " + gateway + " ";
  bool ready = sh(in_c + "ip link add va type veth peer name vb netns " + gateway) == 0 &&
               sh(in_c + "ip link set lo up") == 0 && sh(in_c + "ip link set va up") == 0 &&
               sh(in_c + "ip addr add 10.99.0.2/24 dev va") == 0 &&
               sh(in_c + "ip route add default via 10.99.0.1 dev va") == 0 && sh(in_g + "ip link set lo up") == 0 &&
               sh(in_g + "ip link set vb up") == 0 && sh(in_g + "ip addr add 10.99.0.1/24 dev vb") == 0 &&
               sh(in_g + "ip addr add 10.99.0.5/24 dev vb") == 0;
  int status = -1;
  if (ready) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = 0;
      status = std::system((std::string(kEnv) + "=" + gateway + " timeout 300 " + in_c + self +
                            " --gtest_filter='PortmapNamespace*' --gtest_brief=1")
                               .c_str());
    }
  }
  sh("ip netns del " + client);
  sh("ip netns del " + gateway);
  ASSERT_TRUE(ready) << "cannot set up the namespaces";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the tests inside the namespace failed (their output is above)";
}

struct Fake {
  test::TempDir dir;
  std::unique_ptr<test::Child> child;

  explicit Fake(std::vector<std::string> flags) {
    std::vector<std::string> argv{"ip", "netns", "exec", std::getenv(kEnv), "python3",
                                  std::string(YW_FAKES) + "/portmap/fake_gateway.py", "--record", (dir / "record").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child = std::make_unique<test::Child>(argv);
    auto line = child->read_line();
    if (line != "ready") throw std::runtime_error("fake gateway: " + line);
  }
  // The requests so far, one JSON line each.
  std::vector<std::string> requests() const {
    std::ifstream in(dir / "record");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto& r : requests()) n += r.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string text() const {
    std::string out;
    for (auto& r : requests()) out += r + "\n";
    return out;
  }
};

struct PortmapNamespace : ::testing::Test {
  asio::io_context io;

  void SetUp() override {
    if (!std::getenv(kEnv)) GTEST_SKIP() << "runs inside the namespace test";
  }
  template <class F>
  void run(F body) {
    test::run_within(io, 90s, [&]() -> Task<bool> {
      co_await body();
      co_return true;
    }());
  }
  static std::string text(const std::optional<SocketAddr>& a) { return a ? a->to_string() : "none"; }
};

// Each protocol alone, through a real socket with the built-in client: the gateway's external
// address becomes a port-mapped direct address, and closing the socket deletes the mapping.
TEST_F(PortmapNamespace, EachProtocolAloneMapsTheSocketsPortAndDeletesItAtClose) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string mapped_text, deleted_text;
    int port_offset;  // the fake grants our port + 1 where it chooses
  };
  const Case cases[] = {
      {"PCP", {"--pcp"}, "\"proto\": \"pcp\", \"lifetime\": 7200", "\"proto\": \"pcp\", \"lifetime\": 0", 1},
      {"NAT-PMP", {"--natpmp"}, "\"op\": \"map\"", "\"lifetime\": 0}", 1},
      {"UPnP", {"--upnp"}, "\"action\": \"AddPortMapping\"", "\"action\": \"DeletePortMapping\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake(c.flags);
    run([&]() -> Task<void> {
      PathLayer::Options o;
      o.key = SecretKey::generate();
      o.transports.emplace_back(IpConfig::v4_any());
      // Reports (and with them the mapping requests) run only with a relay; this one is never dialled.
      o.transports.emplace_back(RelayMap::from({RelayConfig{*RelayUrl::parse("http://127.0.0.1:9"), {}, {}}}));
      o.net_reporter = [](IfStateDetails, bool, CancelToken) -> Task<std::optional<ReportSummary>> { co_return ReportSummary{}; };
      auto s = co_await PathLayer::spawn(std::move(o));
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      auto port = (*s)->local_addrs().front().port;
      auto want = DirectAddr{SocketAddr{*IpAddr::parse("203.0.113.7"), static_cast<std::uint16_t>(port + c.port_offset), 0, 0},
                             DirectAddrType::kPortmapped};
      bool mapped = co_await eventually([&] {
        auto d = (*s)->direct_addrs();
        return std::find(d.begin(), d.end(), want) != d.end();
      });
      EXPECT_TRUE(mapped) << direct_addrs_text((*s)->direct_addrs()) << "\n" << fake.text();
      EXPECT_GE(fake.count(c.mapped_text), 1u) << fake.text();
      auto p = std::to_string(port);
      bool ours = fake.count("\"internal_port\": " + p) + fake.count("\"NewInternalPort\": \"" + p + "\"") > 0;
      EXPECT_TRUE(ours) << "the socket's own port is the one mapped\n" << fake.text();
      EXPECT_EQ(fake.count(c.deleted_text), 0u);
      (*s)->closing_token().cancel();
      (*s)->shutdown_token().cancel();
      co_await (*s)->runtime()->shutdown();
      co_await (*s)->release();
      EXPECT_EQ(fake.count(c.deleted_text), 1u) << "deleted at close\n" << fake.text();
    });
  }
}

// A short lifetime from the gateway: the mapping is renewed, with its nonce, before it runs out.
TEST_F(PortmapNamespace, AMappingIsRenewedAtHalfItsLifetime) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string map_text;
  };
  const Case cases[] = {
      {"PCP", {"--pcp", "--lifetime", "4"}, "\"lifetime\": 7200"},
      {"NAT-PMP", {"--natpmp", "--lifetime", "4"}, "\"op\": \"map\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake(c.flags);
    run([&]() -> Task<void> {
      auto mapper = make_client(io.get_executor());
      mapper->set_local_port(40404);
      mapper->procure();
      auto external = mapper->external();
      bool mapped = co_await eventually([&] { return external.get().has_value(); });
      EXPECT_TRUE(mapped) << fake.text();
      auto start = std::chrono::steady_clock::now();
      // Asked again before it is due (as every network report asks): nothing goes to the gateway.
      auto asked = fake.count(c.map_text);
      mapper->procure();
      co_await test::sleep_ms(500);
      EXPECT_EQ(fake.count(c.map_text), asked) << fake.text();
      // Asked at 2 s and at 4 s; the address stays all along.
      bool renewed = co_await eventually([&] { return fake.count(c.map_text) >= 3; }, 8s);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(renewed) << fake.text();
      EXPECT_GE(took, 3s) << "not before half the lifetime\n" << fake.text();
      EXPECT_EQ(text(external.get()), "203.0.113.7:40405");
      if (c.name == std::string("PCP")) {
        auto lines = fake.requests();
        EXPECT_GE(lines.size(), 2u);
        if (lines.size() < 2) co_return;
        auto nonce = [](const std::string& l) { return l.substr(l.find("\"nonce\"")); };
        EXPECT_EQ(nonce(lines[0]).substr(0, 34), nonce(lines[1]).substr(0, 34)) << "a renewal keeps its nonce";
      }
      co_await mapper->close();
    });
  }
}

// False answers from the gateway's side are passed over: the true answer after them is taken.
// A search answer from another host, or a description that sends us to one, is never followed.
TEST_F(PortmapNamespace, AGatewayThatLiesIsIgnored) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    Options options;
    std::string expected;  // the external address at the end
  };
  Options pcp{.pcp = true, .natpmp = false, .upnp = false};
  Options natpmp{.pcp = false, .natpmp = true, .upnp = false};
  Options upnp{.pcp = false, .natpmp = false, .upnp = true};
  const Case cases[] = {
      {"PCP: another nonce", {"--pcp", "--lie", "nonce"}, pcp, "203.0.113.7:40405"},
      {"PCP: another internal port", {"--pcp", "--lie", "port"}, pcp, "203.0.113.7:40405"},
      {"PCP: a flood of false answers", {"--pcp", "--lie", "nonce", "--flood", "100"}, pcp, "203.0.113.7:40405"},
      {"NAT-PMP: an epoch that fell behind", {"--natpmp", "--lie", "epoch"}, natpmp, "203.0.113.7:40405"},
      {"NAT-PMP: another internal port", {"--natpmp", "--lie", "port"}, natpmp, "203.0.113.7:40405"},
      {"UPnP: another host answers the search first", {"--upnp", "--lie", "search"}, upnp, "203.0.113.7:40404"},
      {"UPnP: the control URL on another host", {"--upnp", "--lie", "control"}, upnp, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake(c.flags);
    run([&]() -> Task<void> {
      auto mapper = make_client(io.get_executor(), c.options);
      mapper->set_local_port(40404);
      mapper->procure();
      auto external = mapper->external();
      if (c.expected == "none") {
        co_await eventually([&] { return fake.count("\"get\": \"/rootDesc.xml\"") >= 1; });
        co_await test::sleep_ms(1500);
      } else {
        co_await eventually([&] { return external.get().has_value(); });
      }
      EXPECT_EQ(text(external.get()), c.expected) << fake.text();
      EXPECT_EQ(fake.count("10.99.0.5\", \"action\""), 0u) << "no call to the other host\n" << fake.text();
      co_await mapper->close();
    });
  }
}

}  // namespace
}  // namespace yw::peer::portmap
