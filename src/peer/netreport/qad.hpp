// qad.hpp: address discovery through the relays. A relay's discovery port answers a signed
// UDP request with the source address and port it saw; the wire format (docs/architecture.md)
// lives here once, for the client and the test relay.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "core/watchable.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/error.hpp"
#include "peer/netreport/report.hpp"
#include "peer/tls/identity.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace yw::peer::netreport {

namespace wire {
inline constexpr std::array<std::uint8_t, 4> kMagic{'Y', 'W', 'Q', 'D'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kRequest = 1;
inline constexpr std::uint8_t kAnswer = 2;
inline constexpr std::size_t kRequestLen = 126;
// A request older or newer than this (by its sender's clock) is not answered.
inline constexpr std::chrono::seconds kClockSkew{120};

using Nonce = std::array<std::uint8_t, 16>;

struct Request {
  Nonce nonce{};
  EndpointId sender;
  std::uint64_t unix_ms = 0;
  std::array<std::uint8_t, 64> signature{};
};

// The bytes the request's signature covers.
std::vector<std::uint8_t> signed_part(const Nonce& nonce, const EndpointId& sender, std::uint64_t unix_ms);
std::vector<std::uint8_t> encode_request(const SecretKey& key, const Nonce& nonce, std::uint64_t unix_ms);
// A well-formed request whose signature checks out; none for anything else.
std::optional<Request> parse_request(std::span<const std::uint8_t> packet);

struct Answer {
  Nonce nonce{};
  netmon::SocketAddr observed;
};
std::vector<std::uint8_t> encode_answer(const Nonce& nonce, const netmon::SocketAddr& observed);
std::optional<Answer> parse_answer(std::span<const std::uint8_t> packet);
}  // namespace wire

// One exchange's outcome: the address the relay saw and the round trip it took.
struct Observation {
  netmon::SocketAddr addr;
  Latency rtt{0};
};

// The discovery sockets: one per family, so every relay sees the same local port, as a NAT
// maps it. Answers are matched to their requests by nonce; anything else is dropped.
class QadClient final : public std::enable_shared_from_this<QadClient> {
 public:
  struct Options {
    std::optional<netmon::SocketAddr> bind_v4;  // none: 0.0.0.0, any port
    std::optional<netmon::SocketAddr> bind_v6;  // none: [::], any port; a failure leaves IPv6 out
    std::chrono::milliseconds refresh{5000};    // a kept session asks again this often
    unsigned lost_answers_closed = 3;           // a kept session with this many unanswered asks in a row is closed
  };
  static std::expected<std::shared_ptr<QadClient>, std::string> bind(SecretKey key, boost::asio::any_io_executor executor,
                                                                     Options options);
  // Sends one datagram to `to`; the error text is the send's failure.
  using Carrier = std::function<Task<std::expected<void, std::string>>(netmon::SocketAddr to, std::vector<std::uint8_t> datagram)>;
  // Over sockets of the caller's: requests leave through `carrier` (the path layer's own ports,
  // whose mapping is what peers reach), and the caller offers what it receives to `take_answer`.
  static std::shared_ptr<QadClient> over(SecretKey key, boost::asio::any_io_executor executor, Options options,
                                         Carrier carrier);
  ~QadClient();

  // True when `datagram` answers one of our outstanding requests (it is taken then); anything
  // else is left to the caller. Cheap for datagrams of any other kind.
  bool take_answer(std::span<const std::uint8_t> datagram);

  // Asks `relay` until it answers or `cancel` fires (the caller bounds the time). Requests are
  // repeated at 0, 250, 750, 1750 ms, ... each with its own nonce. The error is a send failure.
  Task<std::expected<Observation, std::string>> ask(netmon::SocketAddr relay, CancelToken cancel);
  // The discovery socket's address; none over a carrier.
  std::optional<netmon::SocketAddr> local_addr(bool v4) const;
  const Options& options() const;
  boost::asio::any_io_executor executor() const;

  struct Impl;

 private:
  explicit QadClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A kept discovery session with one relay: the latest observation, re-asked on a timer while
// the session lives; the cell changes only when the observed address does.
class QadConn final {
 public:
  QadConn(RelayUrl relay, netmon::SocketAddr relay_addr, std::shared_ptr<QadClient> client, QadProbeReport first,
          CancelToken cancel);
  ~QadConn();
  const RelayUrl& relay() const { return relay_; }
  const Watchable<std::optional<QadProbeReport>>& watcher() const { return *cell_; }
  std::optional<Latency> rtt() const;
  // The reason once closed.
  std::optional<std::string> close_reason() const;
  void close(std::uint32_t code, std::string reason);

  struct State;

 private:
  RelayUrl relay_;
  std::shared_ptr<Watchable<std::optional<QadProbeReport>>> cell_;
  std::shared_ptr<State> state_;
};

// The body of one discovery probe: the relay's discovery address of the family, one answered
// exchange, and the kept session that watches it.
struct QadSuccess {
  QadProbeReport report;
  std::shared_ptr<QadConn> conn;
};
Task<std::expected<QadSuccess, QadProbeError>> run_qad_probe(bool v4, std::shared_ptr<const RelayConfig> relay,
                                                             std::shared_ptr<const DnsResolver> dns,
                                                             std::shared_ptr<QadClient> client, CancelToken cancel);
// The relay's address of the family with `port`.
Task<std::expected<netmon::SocketAddr, GetRelayAddrError>> relay_lookup_staggered(bool v4, const RelayConfig& relay,
                                                                                  std::uint16_t port,
                                                                                  std::shared_ptr<const DnsResolver> dns);

}  // namespace yw::peer::netreport
