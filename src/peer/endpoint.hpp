// endpoint.hpp: the peer endpoint: bound from a Builder, addressed by its public key, dialling
// and accepting QUIC connections authenticated by raw-key TLS, and closed in order. A handle:
// copies share one endpoint, and dropping the last one without close aborts it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/asio_fwd.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/builder.hpp"
#include "peer/error.hpp"
#include "peer/hooks.hpp"
#include "peer/tls/identity.hpp"
#include "peer/quic/engine.hpp"
#include "peer/socket/socket.hpp"

namespace yw::peer {

namespace internal {
struct Access;
}

struct ConnectOptions {
  std::shared_ptr<const TransportSettings> transport_config;  // none: the endpoint's own
  std::vector<std::string> additional_alpns;                  // offered after the main one
};

enum class Side { kClient, kServer };

// An authenticated connection: the peer proved `remote_id`, and `alpn` was negotiated.
class Connection final {
 public:
  Connection(std::string alpn, EndpointId remote_id, PathsHandle paths, quic::QuicConnection quic)
      : alpn_(std::move(alpn)), remote_id_(remote_id), paths_(std::move(paths)), quic_(std::move(quic)) {}

  const std::string& alpn() const { return alpn_; }
  const EndpointId& remote_id() const { return remote_id_; }
  const PathsHandle& paths() const { return paths_; }
  const quic::QuicConnection& quic() const { return quic_; }
  Side side() const { return quic_.is_server() ? Side::kServer : Side::kClient; }
  std::uint64_t stable_id() const { return quic_.stable_id(); }

  Task<std::expected<std::pair<quic::SendStream, quic::RecvStream>, quic::CloseReason>> open_bi() const;
  Task<std::expected<std::pair<quic::SendStream, quic::RecvStream>, quic::CloseReason>> accept_bi() const;
  void close(std::uint64_t code, std::string_view reason) const { quic_.close(code, reason); }
  // Every wait returns the same reason.
  Task<quic::CloseReason> closed() const;
  std::optional<quic::CloseReason> close_reason() const { return quic_.close_reason(); }

  // QUIC datagrams: unreliable, unordered, each at most `max_datagram_size` bytes.
  std::expected<void, quic::SendDatagramError> send_datagram(std::span<const std::uint8_t> data) const {
    return quic_.send_datagram(data);
  }
  Task<std::expected<std::vector<std::uint8_t>, quic::CloseReason>> read_datagram() const;
  std::optional<std::size_t> max_datagram_size() const { return quic_.max_datagram_size(); }

 private:
  std::string alpn_;
  EndpointId remote_id_;
  PathsHandle paths_;
  quic::QuicConnection quic_;
};

struct EndpointState;

// A handshake in progress, outgoing or accepted.
class Connecting final {
 public:
  Connecting(quic::QuicConnection quic, std::shared_ptr<EndpointState> endpoint, std::optional<EndpointId> remote)
      : quic_(std::move(quic)), endpoint_(std::move(endpoint)), remote_(remote) {}
  // Waits for the handshake, reads the peer's id and the ALPN, registers the connection with
  // the socket and runs the after-handshake hooks.
  Task<std::expected<Connection, ConnectingError>> finish();
  const std::optional<EndpointId>& remote_id() const { return remote_; }
  // The connection in its handshake: lets a server read the ALPN before finishing.
  const quic::QuicConnection& quic() const { return quic_; }

 private:
  quic::QuicConnection quic_;
  std::shared_ptr<EndpointState> endpoint_;
  std::optional<EndpointId> remote_;
};

// An incoming attempt that has not been accepted: its packets are held until it is accepted,
// answered with a Retry, refused or ignored. Dropping it ignores it.
class Incoming final {
 public:
  Incoming(std::shared_ptr<EndpointState> endpoint, std::shared_ptr<quic::Attempt> attempt);
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;
  ~Incoming();

  TransportAddr remote_addr() const;
  // Whether the client proved its address with a token of ours (after a Retry, or an earlier
  // connection's token).
  bool remote_address_validated() const;
  std::expected<Connecting, ConnectingError> accept();
  // Gives the attempt back when its address is already validated.
  std::expected<void, Incoming> retry();
  void refuse();
  void ignore();

 private:
  std::shared_ptr<EndpointState> endpoint_;
  std::shared_ptr<quic::Attempt> attempt_;
};

class Endpoint final {
 public:
  static Task<std::expected<Endpoint, EndpointBindError>> bind(Builder builder);

  const EndpointId& id() const;
  const SecretKey& secret_key() const;
  // The id with the current direct addresses.
  EndpointAddress addr() const;
  // Yields every later change of `addr`.
  AddrWatcher watch_addr() const;
  // The registry of address-lookup services; the closed error once the endpoint is closed.
  std::expected<AddressLookupServices, Closed> address_lookup() const;
  std::vector<netmon::SocketAddr> bound_sockets() const;
  bool is_closed() const;
  void set_alpns(std::vector<std::string> alpns);

  Task<std::expected<Connection, ConnectError>> connect(EndpointAddress address, std::string alpn);
  Task<std::expected<Connecting, ConnectWithOptionsError>> connect_with_options(EndpointAddress address,
                                                                                std::string alpn,
                                                                                ConnectOptions options);
  // The next incoming attempt, or none once the endpoint is closed.
  Task<std::optional<Incoming>> accept();
  // Closes every connection with code 0 and an empty reason, lets them drain and releases
  // the sockets. Returns at once when already closed or closing.
  Task<void> close();

 private:
  friend struct internal::Access;
  explicit Endpoint(std::shared_ptr<EndpointState> state) : state_(std::move(state)) {}
  std::shared_ptr<EndpointState> state_;
};

}  // namespace yw::peer
