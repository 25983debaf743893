// client.hpp: one connection to one relay server: the WebSocket upgrade (over TCP or TLS,
// through an HTTP proxy when set), the authentication handshake, then frames both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/http_client.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/relay/frames.hpp"
#include "peer/relay_map.hpp"

namespace yw::peer::relay {

// What every dial of a relay needs; the same for every relay connection of an endpoint.
struct ClientOptions {
  std::shared_ptr<const SecretKey> secret_key;
  std::shared_ptr<const HttpsTlsConfig> tls;  // none: wss relays fail
  std::optional<std::string> proxy_url;
  std::optional<std::string> auth_token;
  HostLookup lookup;  // none: the system resolver
  std::chrono::milliseconds connect_limit{10'000};
};

// The WebSocket URL of a relay: path "/relay", "ws" for http and ws relays, else "wss".
std::optional<std::string> websocket_url(const RelayUrl& url);

struct ReadItem {
  // A message, a read error, or neither when the stream ended.
  std::optional<std::expected<RelayToClientMsg, ProtocolError>> item;
};

class RelayClient final {
 public:
  static Task<std::expected<std::unique_ptr<RelayClient>, ConnectError>> connect(RelayUrl url, ClientOptions options);
  ~RelayClient();

  ProtocolVersion version() const;
  std::optional<netmon::IpAddr> local_ip() const;
  // Each message as one frame, in order. A refused message (too large, empty) stops there.
  Task<std::expected<void, RelaySendError>> write(std::vector<ClientToRelayMsg> messages);
  // One read may run beside one write.
  Task<ReadItem> read();
  // Flush and close the WebSocket.
  Task<std::expected<void, RelaySendError>> close();
  // Closes the connection at once; a read or write under way ends with an error.
  void abort();

  struct Impl;
  explicit RelayClient(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Round trips of pings: one outstanding ping, its deadline, and the last measured time.
class PingTracker final {
 public:
  using Clock = std::chrono::steady_clock;
  PingData new_ping(Clock::time_point now);
  // True when it settled the outstanding ping.
  bool pong_received(const PingData& data, Clock::time_point now);
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  std::optional<Clock::duration> rtt() const { return rtt_; }

 private:
  std::optional<PingData> outstanding_;
  Clock::time_point sent_{};
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> rtt_;
};

}  // namespace yw::peer::relay
