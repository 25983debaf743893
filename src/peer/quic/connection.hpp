// quic/connection.hpp: a handle on one QUIC connection of the engine. Internal: the
// endpoint's Connection and Connecting wrap it; tests reach it through internal/testing.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "netmon/ip_addr.hpp"
#include "peer/quic/stream.hpp"
#include "peer/tls/tls.hpp"

namespace yw::peer::quic {

struct ConnStats {
  std::uint64_t bytes_sent = 0, bytes_received = 0, packets_sent = 0, packets_received = 0, lost = 0;
  std::chrono::nanoseconds rtt{0};
};

// A handle on one QUIC connection; copies share it. The last handle gone closes it.
class QuicConnection final {
 public:
  QuicConnection() = default;
  explicit QuicConnection(std::shared_ptr<ConnState> c);

  // Until the handshake is complete, or the close reason.
  Task<std::expected<void, CloseReason>> handshake() const;
  Task<std::expected<std::pair<SendStream, RecvStream>, CloseReason>> open_bi() const;
  Task<std::expected<std::pair<SendStream, RecvStream>, CloseReason>> accept_bi() const;
  void close(std::uint64_t code, std::string_view reason) const;
  Task<CloseReason> closed() const;
  std::optional<CloseReason> close_reason() const;

  // Unreliable datagrams (RFC 9221). A queued datagram may still be lost; when the send
  // buffer is full the oldest queued ones make room.
  std::expected<void, SendDatagramError> send_datagram(std::span<const std::uint8_t> data) const;
  // The next received datagram, or the close reason once the connection has ended.
  Task<std::expected<std::vector<std::uint8_t>, CloseReason>> read_datagram() const;
  // The largest datagram the peer takes on the current path; none when the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;
  // QUIC's keep-alive: while on, a PING frame (which every peer takes and acknowledges) goes
  // out once nothing was received for `idle` (at least three probe timeouts), so both sides'
  // idle timers start again. Zero turns it off.
  void keep_alive(std::chrono::milliseconds idle) const;

  std::uint64_t stable_id() const;
  bool is_server() const;
  netmon::SocketAddr remote_address() const;  // the QUIC-side address
  // The same under the connection's lock: a server's moves with its client.
  netmon::SocketAddr current_remote() const;
  // For a client whose socket moved it onto another real path: ngtcp2's immediate migration
  // onto another local port (QUIC's local address here is a stand-in), so congestion control
  // and the MTU search start over on the new path. False when ngtcp2 refuses (handshake not
  // confirmed, no spare connection id) or on a server.
  bool restart_path() const;
  // Where the last accepted packet came from (the socket's real source); none before one.
  std::optional<netmon::SocketAddr> last_source() const;
  const tls::QuicSession* tls() const;
  ConnStats stats() const;
  std::string server_name() const;
  // Called once with the reason when the connection ends (at once when it has ended).
  void set_on_closed(std::function<void(const CloseReason&)> f) const;
  explicit operator bool() const { return static_cast<bool>(conn_); }
  const std::shared_ptr<ConnState>& state() const { return conn_; }
  // The connection itself, not this handle's count: it outlives the handles of the handshake.
  std::weak_ptr<ConnState> weak_state() const;

 private:
  std::shared_ptr<ConnState> conn_;
};

}  // namespace yw::peer::quic
