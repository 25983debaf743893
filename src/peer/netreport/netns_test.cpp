// Address discovery from behind a NAT: a client namespace routed through a namespace that
// masquerades towards the relays' namespace (nftables). Needs root; in CI it fails without.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "peer/netreport/internal.hpp"
#include "peer/netreport/test_relays.hpp"

namespace yw::peer::netreport {
namespace {

using namespace std::chrono_literals;
using test::Relay;

void sh(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// client (10.51.1.2) -> nat (10.51.1.1 | 10.51.2.1, masquerade out) -> relays (10.51.2.2 ...).
struct NatNet {
  std::string client, nat, relays;
  explicit NatNet(bool fully_random) {
    static std::atomic<int> counter{0};
    const std::string id = "ywnr" + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
    client = id + "c", nat = id + "n", relays = id + "r";
    try {
      build(id, fully_random);
    } catch (...) {
      remove();
      throw;
    }
  }
  void build(const std::string& id, bool fully_random) {
    for (const auto& ns : {client, nat, relays}) sh("ip netns add " + ns);
    // Made inside the namespaces: a link that shows in the machine's own, even for a moment,
    // is a link change to every endpoint of the tests beside this one.
    sh("ip -n " + client + " link add " + id + "a type veth peer name " + id + "b netns " + nat);
    sh("ip -n " + nat + " link add " + id + "d type veth peer name " + id + "e netns " + relays);
    for (const auto& ns : {client, nat, relays}) sh("ip -n " + ns + " link set lo up");
    sh("ip -n " + client + " addr add 10.51.1.2/24 dev " + id + "a");
    sh("ip -n " + client + " link set " + id + "a up");
    sh("ip -n " + client + " route add default via 10.51.1.1");
    sh("ip -n " + nat + " addr add 10.51.1.1/24 dev " + id + "b");
    sh("ip -n " + nat + " addr add 10.51.2.1/24 dev " + id + "d");
    sh("ip -n " + nat + " link set " + id + "b up");
    sh("ip -n " + nat + " link set " + id + "d up");
    sh("ip netns exec " + nat + " sysctl -w net.ipv4.ip_forward=1");
    for (int host = 2; host <= 4; ++host) sh("ip -n " + relays + " addr add 10.51.2." + std::to_string(host) + "/24 dev " + id + "e");
    sh("ip -n " + relays + " link set " + id + "e up");
    sh("ip netns exec " + nat + " nft add table ip nat");
    sh("ip netns exec " + nat + " nft 'add chain ip nat post { type nat hook postrouting priority srcnat; }'");
    sh("ip netns exec " + nat + " nft add rule ip nat post oifname " + id + "d masquerade" + (fully_random ? " fully-random" : ""));
  }
  ~NatNet() { remove(); }
  void remove() {
    for (const auto& ns : {client, nat, relays}) std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  }
  // Runs `make` with the calling thread inside `ns`: the sockets it opens stay there.
  template <class F>
  auto inside(const std::string& ns, F make) {
    int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
    auto out = make();
    if (::setns(home, CLONE_NEWNET) != 0) std::abort();  // the test thread must come home
    ::close(there);
    ::close(home);
    return out;
  }
};

bool may_run() { return peer::test::may_run_namespace_tests(); }

TEST(QadBehindNat, PublicAddressAndPerDestinationMapping) {
  if (!may_run()) GTEST_SKIP() << "not root";
  for (bool fully_random : {false, true}) {
    NatNet net(fully_random);
    const std::vector<std::string> prefix = {"ip", "netns", "exec", net.relays};
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<RelayConfig> configs;
    for (int host = 2; host <= 4; ++host) {
      relays.push_back(std::make_unique<Relay>(std::vector<std::string>{}, prefix, "10.51.2." + std::to_string(host)));
      configs.push_back(relays.back()->config());
    }
    boost::asio::io_context io;
    auto qad = net.inside(net.client, [&] { return QadClient::bind(SecretKey::generate(), io.get_executor(), {}).value(); });
    {
      ClientOptions options{.relay_map = RelayMap::from(configs), .qad = qad, .https = false, .captive_portal = false,
                            .timings = test::short_timings()};
      Client client(options);
      auto report = peer::test::run_within(io, 15s, client.run(CancelToken(), {true, false}, false));
      ASSERT_TRUE(report.has_value());
      ASSERT_TRUE(report->global_v4.has_value()) << report->debug();
      // The relays saw the NAT's outer address, not ours.
      EXPECT_EQ(report->global_v4->ip.to_string(), "10.51.2.1");
      EXPECT_EQ(report->relay_latency.ipv4.size(), 3u);
      EXPECT_EQ(report->mapping_varies_by_dest_ipv4, fully_random) << report->debug();
      if (!fully_random) {
        EXPECT_EQ(report->global_v4->port, qad->local_addr(true)->port);
      }
    }
    qad.reset();
    io.restart();
    io.run_for(200ms);
  }
}

}  // namespace
}  // namespace yw::peer::netreport
