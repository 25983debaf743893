// endpoint.hpp: the peer endpoint: bound from a Builder, addressed by its public key, dialling
// and accepting QUIC connections authenticated by raw-key TLS, and closed in order. A handle:
// copies share one endpoint, and dropping the last one without close aborts it.
#pragma once

#include <chrono>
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
#include "peer/quic/stream.hpp"
#include "peer/endpoint_address.hpp"
#include "peer/lookup/address_lookup.hpp"
#include "peer/paths/path_watcher.hpp"
#include "peer/tls/identity.hpp"

namespace yw::peer {

namespace internal {
struct Access;
}
namespace quic {
class QuicConnection;
struct Attempt;
}  // namespace quic

struct ConnectOptions {
  std::shared_ptr<const TransportSettings> transport_config;  // none: the endpoint's own
  std::vector<std::string> additional_alpns;                  // offered after the main one
};

enum class Side { kClient, kServer };

// An authenticated connection: the peer proved `remote_id`, and `alpn` was negotiated.
class Connection final {
 public:
  Connection(std::string alpn, EndpointId remote_id, PathWatcher paths, std::shared_ptr<quic::ConnState> conn)
      : alpn_(std::move(alpn)), remote_id_(remote_id), paths_(std::move(paths)), conn_(std::move(conn)) {}

  const std::string& alpn() const { return alpn_; }
  const EndpointId& remote_id() const { return remote_id_; }
  // The connection's network paths: a snapshot, change wake-ups and path events.
  const PathWatcher& paths() const { return paths_; }
  Side side() const;
  std::uint64_t stable_id() const;

  Task<std::expected<std::pair<quic::SendStream, quic::RecvStream>, quic::CloseReason>> open_bi() const;
  Task<std::expected<std::pair<quic::SendStream, quic::RecvStream>, quic::CloseReason>> accept_bi() const;
  void close(std::uint64_t code, std::string_view reason) const;
  // Every wait returns the same reason.
  Task<quic::CloseReason> closed() const;
  std::optional<quic::CloseReason> close_reason() const;

  // QUIC datagrams: unreliable, unordered, each at most `max_datagram_size` bytes.
  std::expected<void, quic::SendDatagramError> send_datagram(std::span<const std::uint8_t> data) const;
  Task<std::expected<std::vector<std::uint8_t>, quic::CloseReason>> read_datagram() const;
  std::optional<std::size_t> max_datagram_size() const;
  // QUIC's keep-alive PING once nothing was received for `idle`; zero turns it off.
  void keep_alive(std::chrono::milliseconds idle) const;

 private:
  friend struct internal::Access;
  quic::QuicConnection quic() const;

  std::string alpn_;
  EndpointId remote_id_;
  PathWatcher paths_;
  std::shared_ptr<quic::ConnState> conn_;
};

struct EndpointState;

// A handshake in progress, outgoing or accepted.
class Connecting final {
 public:
  Connecting(std::shared_ptr<quic::ConnState> conn, std::shared_ptr<EndpointState> endpoint, std::optional<EndpointId> remote)
      : conn_(std::move(conn)), endpoint_(std::move(endpoint)), remote_(remote) {}
  // Waits for the handshake, reads the peer's id and the ALPN, registers the connection with
  // the path layer and runs the after-handshake hooks.
  Task<std::expected<Connection, ConnectingError>> finish();
  const std::optional<EndpointId>& remote_id() const { return remote_; }

 private:
  // The connection in its handshake: lets a server (the router) read the ALPN before finishing.
  friend struct internal::Access;
  quic::QuicConnection quic() const;

  std::shared_ptr<quic::ConnState> conn_;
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
  // From the start of `close` on; the signal is cancelled then.
  bool is_closing() const;
  const CancelToken& shutdown_signal() const;
  // The relays chosen at bind (empty when relays are off); a change is seen by every holder.
  RelayMap relay_map() const;
  // Tells the path layer that the relay map changed (a full network report follows, which may pick a
  // new home relay); waits for room in the path layer's inbox.
  Task<void> notify_relay_map_change() const;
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
