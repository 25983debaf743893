// actor.hpp: the relay actor, which owns every relay connection of a path layer, and the
// active relay connections below it, one per relay server. The path layer's face is small: send
// (relay url, endpoint id, datagrams) into `send`, read (relay url, source id, datagrams)
// from `recv`, and post commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "core/watchable.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/relay/client.hpp"
#include "peer/relay/queue.hpp"
#include "peer/paths/metrics.hpp"

namespace yw::peer::relay {

struct RelaySendItem {
  RelayUrl url;
  EndpointId remote_endpoint;
  Datagrams datagrams;
};

struct RelayRecvDatagram {
  RelayUrl url;
  EndpointId src;
  Datagrams datagrams;
};

// The path layer's messages to the relay actor.
struct Rebound {};
struct NetReport {
  std::optional<RelayUrl> preferred_relay;
};
struct LinkChanged {};
using RelayActorCommand = std::variant<Rebound, NetReport, LinkChanged>;

enum class RelayConnectionState { kConnecting, kConnected, kDisconnected };
struct RelayStatus {
  RelayUrl url;
  RelayConnectionState state = RelayConnectionState::kConnecting;
  std::string last_failure;                       // the failed attempt's error, alternate form
  std::optional<std::string> auth_denied_reason;  // only when the relay refused our authentication
  bool operator==(const RelayStatus&) const = default;
};

// The relay connections' clocks; tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds inactive{60'000};
  std::chrono::milliseconds ping_interval{15'000};
  std::chrono::milliseconds send_timeout{15'000};
  std::chrono::milliseconds undeliverable_flush{3'000};
  std::chrono::milliseconds backoff_first{10};
  std::chrono::milliseconds backoff_cap{16'000};
  std::chrono::milliseconds shutdown_limit{3'000};
};

struct RelayActorConfig {
  ClientOptions client;
  Watchable<std::optional<RelayUrl>> my_relay{std::nullopt};
  Watchable<std::optional<RelayStatus>> home_relay_status{std::nullopt};
  // The path layer's counters: the connections count into `send_relay` and `relay_*` there.
  std::shared_ptr<PathLayerMetrics> metrics = std::make_shared<PathLayerMetrics>();
  RelayTimings timings{};
  // The computer's IP addresses, for the re-check after a network change; none: the interfaces.
  std::function<Task<std::vector<netmon::IpAddr>>()> local_ips{};
};

// The n-th reconnect delay before jitter (n from 1): 10 ms doubling, capped.
std::chrono::milliseconds backoff_delay(const RelayTimings& timings, unsigned n);

inline constexpr std::size_t kRelayRecvQueue = 512;
inline constexpr std::size_t kRelaySendChannel = 256;
inline constexpr std::size_t kRelayCommandChannel = 256;

// The running relay actor, as the path layer holds it.
class RelayActorHandle final {
 public:
  // Starts the actor on `executor`; it ends when `cancel` is cancelled or the senders go.
  static RelayActorHandle start(boost::asio::any_io_executor executor, RelayActorConfig config, CancelToken cancel);

  Queue<RelaySendItem>::Sender send;
  Queue<RelayRecvDatagram>::Receiver recv;
  // Without waiting: a full or closed channel drops the command with a warning.
  void send_command(RelayActorCommand command) const;
  // Until the actor's task has ended.
  Task<void> stopped() const;
  // Until an item arrives; none when the queue is closed.
  Task<std::optional<RelayRecvDatagram>> next();

  Watchable<std::optional<RelayUrl>> my_relay{std::nullopt};
  Watchable<std::optional<RelayStatus>> home_relay_status{std::nullopt};
  std::shared_ptr<PathLayerMetrics> metrics;
  // The relay urls with a running connection, in order.
  std::vector<std::string> active_relays() const;

  struct Shared;
  std::shared_ptr<Shared> shared;
  Queue<RelayActorCommand>::Sender commands;
};

}  // namespace yw::peer::relay
