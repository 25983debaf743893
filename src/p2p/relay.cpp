#include "p2p/relay.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdlib>
#include <string_view>

#include "core/async_wake.hpp"
#include "peer/relay/choice.hpp"
#include "peer/relay_map.hpp"
#include "peer/paths/remote_map.hpp"

namespace yw::p2p::relay {

namespace {

// The watchdog's view of the bound endpoint. Its relay map is the one the socket was given; each
// change is told to the socket, whose next report picks the home relay among the new map.
class EndpointFace final : public peer::relay::WatchdogEndpoint {
 public:
  explicit EndpointFace(peer::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  peer::AddrWatcher watch_addr() const override { return endpoint_.watch_addr(); }
  bool is_closing() const override { return endpoint_.is_closing(); }
  const CancelToken& shutdown_signal() const override { return endpoint_.shutdown_signal(); }
  Task<void> insert_relay(peer::RelayConfig config) override {
    endpoint_.relay_map().insert(std::move(config));
    co_await endpoint_.notify_relay_map_change();
  }
  Task<void> remove_relay(peer::RelayUrl url) override {
    endpoint_.relay_map().remove(url);
    co_await endpoint_.notify_relay_map_change();
  }

 private:
  peer::Endpoint endpoint_;
};

Task<void> run_watchdog(std::shared_ptr<EndpointFace> face, peer::RelayUrl relay, peer::relay::WatchdogSettings settings) {
  co_await peer::relay::watchdog_task(*face, std::move(relay), std::move(settings));
}

}  // namespace

peer::Builder endpoint_builder(bool address_lookup) {
  peer::Builder builder = peer::Builder().apply_default_preset();
  if (auto url = peer::relay::configured_relay_url())
    builder = std::move(builder).relay_mode(peer::RelayChoice::custom_map(peer::relay_map_from_url(*url)));
  else
    builder = std::move(builder).relay_mode(peer::RelayChoice::default_relays());
  if (!address_lookup) builder = std::move(builder).clear_address_lookup();
  // The service's own tests run on machines with a real home router: they switch mapping off.
  if (const char* mapping = std::getenv("YW_PORT_MAPPING"); mapping && std::string_view(mapping) == "off")
    builder = std::move(builder).port_mapping_off(true);
  return builder;
}

Task<void> RelayWatchdog::ended() const { co_await until(ended_); }

std::shared_ptr<RelayWatchdog> spawn_watchdog(const peer::Endpoint& endpoint, const boost::asio::any_io_executor& executor,
                                              peer::relay::WatchdogSettings settings) {
  auto relay = peer::relay::configured_relay_url();
  if (!relay) return nullptr;
  if (settings.fallback.empty()) settings.fallback = peer::defaults::default_relay_choice().relay_map().relays();
  if (!settings.probe) settings.probe = [](peer::RelayUrl url) { return peer::relay::relay_reachable(std::move(url)); };
  if (!settings.clock) settings.clock = peer::steady_actor_clock();
  auto running = std::make_shared<RelayWatchdog>();
  boost::asio::co_spawn(executor, run_watchdog(std::make_shared<EndpointFace>(endpoint), *relay, std::move(settings)),
                        [running](std::exception_ptr) { running->set_ended(); });
  return running;
}

}  // namespace yw::p2p::relay
