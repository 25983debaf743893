// The relay watchdog on a bound endpoint: the public relays join the endpoint's own relay map
// while the configured relay is missing, go again once a probe answers, and the watchdog ends
// when the endpoint closes.
#include "p2p/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/log.hpp"

#include "peer/internal/testing.hpp"
#include "peer/paths/remote_map.hpp"
#include "p2p/test_support.hpp"

namespace yw::p2p::relay {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

struct RelayEnv {
  explicit RelayEnv(const char* value) { ::setenv("YW_RELAY_URL", value, 1); }
  ~RelayEnv() { ::unsetenv("YW_RELAY_URL"); }
};

using p2p::testing::run;

std::vector<std::string> urls(const peer::RelayMap& map) {
  std::vector<std::string> out;
  for (const auto& config : map.relays()) out.push_back(config.url.str());
  return out;
}

// An optional only because a spawned task's result must have an empty state.
Task<std::optional<peer::Endpoint>> bind(const peer::RelayUrl& relay) {
  peer::IpConfig loopback{*netmon::IpAddr::parse("127.0.0.1"), 0, 0, 0, true, false};
  // Port mapping off: the test never talks to the machine's router.
  auto builder = peer::Builder()
                     .default_crypto_provider()
                     .transports({loopback})
                     .relay_mode(peer::RelayChoice::custom_map(
                         peer::RelayMap::from({peer::RelayConfig{relay, std::nullopt, std::nullopt}})))
                     .port_mapping_off(true);
  auto bound = co_await peer::Endpoint::bind(std::move(builder));
  if (!bound) throw std::runtime_error(bound.error().alternate());
  co_return std::optional<peer::Endpoint>(std::move(*bound));
}

TEST(RelayWatchdogRun, ThePublicRelaysStandInOnTheEndpointsMapUntilTheRelayAnswers) {
  RelayEnv env("http://127.0.0.1:1/");  // nothing answers there
  const auto configured = *peer::RelayUrl::parse("http://127.0.0.1:1/");
  asio::io_context io;
  auto endpoint = *run(io, bind(configured));
  auto clock = std::make_shared<peer::ManualClock>();
  peer::relay::RelayOutages outages;
  int probes = 0;
  peer::relay::WatchdogSettings settings;
  settings.fallback = {peer::RelayConfig{*peer::RelayUrl::parse("https://a.public.test/"), {}, {}},
                       peer::RelayConfig{*peer::RelayUrl::parse("https://b.public.test/"), {}, {}}};
  settings.probe = [&probes](peer::RelayUrl) -> Task<bool> { co_return ++probes > 0; };
  settings.clock = clock;
  settings.outages = &outages;
  auto watchdog = spawn_watchdog(endpoint, io.get_executor(), std::move(settings));
  ASSERT_TRUE(watchdog);
  auto settle = [&] {
    io.restart();
    io.run_for(10ms);
  };
  auto pass = [&](std::chrono::seconds span) {
    for (auto s = 0s; s < span; s += 1s) {
      clock->advance(1s);
      settle();
    }
  };
  settle();  // the watchdog starts; its grace counts from here
  const std::vector<std::string> alone{"http://127.0.0.1:1/"};
  // Each change of the map is told to the socket, whose actor takes it as a message.
  auto& counts = *peer::internal::path_layer_of(endpoint)->metrics().path_layer;
  pass(5s);
  EXPECT_EQ(urls(endpoint.relay_map()), alone) << "within the grace";
  const auto messages = counts.actor_tick_msg.get();
  pass(10s);
  EXPECT_EQ(urls(endpoint.relay_map()),
            (std::vector<std::string>{"http://127.0.0.1:1/", "https://a.public.test/", "https://b.public.test/"}));
  EXPECT_EQ(counts.actor_tick_msg.get(), messages + 2);
  EXPECT_EQ(probes, 0);
  pass(300s);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(urls(endpoint.relay_map()), alone) << "the relay answered";
  EXPECT_EQ(counts.actor_tick_msg.get(), messages + 4);

  bool ended = false;
  run(io, [](peer::Endpoint e, std::shared_ptr<RelayWatchdog> w, bool& ended) -> Task<bool> {
    co_await e.close();
    co_await w->ended();
    ended = true;
    co_return true;
  }(endpoint, watchdog, ended));
  EXPECT_TRUE(ended);
}

TEST(RelayWatchdogRun, NoneRunsWithoutAConfiguredRelay) {
  for (const char* value : {"dare", "DARE", " dare", ""}) {
    RelayEnv env(value);
    asio::io_context io;
    auto endpoint = *run(io, bind(*peer::RelayUrl::parse("https://relay.test/")));
    EXPECT_FALSE(spawn_watchdog(endpoint, io.get_executor())) << '"' << value << '"';
    run(io, [](peer::Endpoint e) -> Task<bool> {
      co_await e.close();
      co_return true;
    }(endpoint));
  }
}

// The service maps its port on the home router unless its tests switch that off.
TEST(ServiceEndpointBuilder, PortMappingIsOnUnlessSwitchedOff) {
  const struct {
    const char* value;
    bool off;
  } cases[] = {{nullptr, false}, {"off", true}, {"OFF", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("YW_PORT_MAPPING", c.value, 1);
    else ::unsetenv("YW_PORT_MAPPING");
    EXPECT_EQ(endpoint_builder(false).no_port_mapping(), c.off) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("YW_PORT_MAPPING");
}

// The configured relay is asked for the computer's public address on the built-in relays'
// discovery port; without that a computer behind a NAT would know only its LAN addresses.
TEST(ServiceEndpointBuilder, TheConfiguredRelayCarriesTheDiscoveryPort) {
  RelayEnv env("https://relay.example.test:8443/");
  std::vector<peer::RelayConfig> relays;
  const peer::Builder builder = endpoint_builder(false);
  for (const auto& entry : builder.transports())
    if (auto* map = std::get_if<peer::RelayMap>(&entry)) relays = map->relays();
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].url.str(), "https://relay.example.test:8443/");
  ASSERT_TRUE(relays[0].quic.has_value());
  EXPECT_EQ(relays[0].quic->port, peer::kDefaultRelayQuicPort);
  EXPECT_FALSE(relays[0].auth_token.has_value());
}

// The service stops while a probe waits for its relay: the probe's endpoint still closes in
// order instead of being dropped open.
TEST(RelayWatchdogRun, AProbeStoppedMidwayStillClosesItsEndpoint) {
  const fs::path file = fs::temp_directory_path() / ("yw-relay-probe-" + std::to_string(::getpid()) + ".log");
  ::setenv("YW_LOG", "yw_peer=error", 1);
  ASSERT_TRUE(log::init_file(file, 1 << 20, 1).has_value());
  asio::io_context io;
  auto stopped = [](asio::io_context& io) -> Task<bool> {
    asio::steady_timer soon(io, 3s);  // past the probe endpoint's bind, into its wait
    auto which = co_await (peer::relay::relay_reachable(*peer::RelayUrl::parse("http://127.0.0.1:1/"), 20s) ||
                           soon.async_wait(asio::use_awaitable));
    co_return which.index() == 1;
  };
  EXPECT_TRUE(run(io, stopped(io)));
  log::init_discard();
  ::unsetenv("YW_LOG");
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(file);
  EXPECT_EQ(text.find("dropped without calling"), std::string::npos) << text;
}

}  // namespace
}  // namespace yw::p2p::relay
