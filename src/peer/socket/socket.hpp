// socket.hpp: the peer socket under the QUIC endpoint, in its direct-UDP form: one netmon UDP
// socket per address family, the mapped-address tables, and one actor that knows the remote
// endpoints' direct addresses and their connections. The QUIC layer addresses a remote as a
// whole by its endpoint-id mapped address; the send path turns that into the remote's direct
// address. Test knobs drop, delay and reorder outgoing datagrams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "core/watchable.hpp"
#include "netmon/interfaces.hpp"
#include "netmon/ip_addr.hpp"
#include "netmon/udp_types.hpp"
#include "peer/builder.hpp"
#include "peer/lookup/address_lookup.hpp"
#include "peer/error.hpp"
#include "peer/tls/identity.hpp"
#include "peer/socket/mapped_addrs.hpp"
#include "peer/relay_map.hpp"
#include "peer/runtime.hpp"

namespace yw::peer {


// What is dialled: an endpoint id with the transport addresses known for it (maybe none).
struct EndpointAddress {
  EndpointId id;
  std::vector<TransportAddr> addrs;

  std::vector<netmon::SocketAddr> ip_addrs() const;
  std::optional<RelayUrl> first_relay() const;
  bool operator==(const EndpointAddress&) const = default;
};

// The addresses at which our IP transports can be reached without a relay: a transport bound
// to the unspecified address of its family stands for every regular local address of that
// family (the loopback ones when there is none and nothing was found before), one bound to a
// specific address for that address. Deprecated IPv6 addresses are left out. Sorted, unique.
std::vector<netmon::SocketAddr> local_direct_addrs(const netmon::interfaces::State& state,
                                                   const std::vector<netmon::SocketAddr>& bound);

// A watcher of the endpoint's own address; copies watch independently.
class AddrWatcher final {
 public:
  AddrWatcher(Watchable<EndpointAddress> value, CancelToken closing);
  EndpointAddress get() const;
  // Waits until the address differs from the last one this watcher returned (from `get` or
  // here) and returns it; none once the endpoint is closing.
  Task<std::optional<EndpointAddress>> updated();

 private:
  Watchable<EndpointAddress> value_;
  CancelToken closing_;
  std::uint64_t seen_;
};

// Outgoing datagrams only: each knob acts on every datagram independently.
struct TestKnobs {
  double loss = 0;                       // share dropped
  std::chrono::milliseconds delay{0};    // added to every datagram
  double reorder = 0;                    // share held back until after the next one
};

// A registered connection's paths as the socket sees them: one direct path.
struct Paths {
  netmon::SocketAddr remote;
  bool closed = false;
};
using PathsHandle = std::shared_ptr<const Paths>;

// The socket's answer to a resolve request: ready, no address (with the lookup's error), the
// reply was dropped, or no room for another remote.
struct ResolveDropped {};
struct RemotesFull {};  // every remote the socket keeps has connections or a lookup running
using ResolveOutcome = std::variant<std::monostate, AddressLookupError, ResolveDropped, RemotesFull>;

class Socket final : public std::enable_shared_from_this<Socket> {
 public:
  struct Options {
    EndpointId id;
    std::vector<TransportEntry> transports;
    std::optional<std::string> user_data;  // published with the endpoint's addresses
    std::size_t max_remotes = 4096;
  };
  // A received datagram: the local address it came in on, its source, its bytes.
  using Receiver = std::function<void(const netmon::SocketAddr& local, const netmon::SocketAddr& remote,
                                      std::span<const std::uint8_t> datagram, netmon::udp::Ecn ecn)>;

  // Makes the address-lookup registry, binds the IP transports, makes the endpoint's task
  // runtime, starts the network monitor and then the actor.
  static Task<std::expected<std::shared_ptr<Socket>, EndpointBindError>> spawn(Options options);
  ~Socket();

  // Starts one receive loop per UDP socket, handing every datagram to `receiver`.
  void start_receiving(Receiver receiver);
  // `transmit.destination` is the QUIC-side address: an endpoint-id mapped address or a plain one.
  Task<void> send(netmon::udp::Transmit transmit);
  std::size_t max_transmit_segments() const;
  // The bound local address of the socket the QUIC side uses for `destination`.
  std::optional<netmon::SocketAddr> local_addr_for(const netmon::SocketAddr& destination) const;
  std::vector<netmon::SocketAddr> local_addrs() const;
  MappedAddrs& mapped_addrs();
  const std::shared_ptr<Runtime>& runtime() const;
  AddressLookupServices& address_lookup();
  // The endpoint's own address: its id and its direct addresses.
  EndpointAddress addr() const;
  AddrWatcher watch_addr() const;
  // The remote's endpoint-id mapped address, made when new; none when the table is full of
  // remotes still in use.
  std::optional<EndpointIdMappedAddr> endpoint_mapped_addr(const EndpointId& remote);

  // The actor's messages (inbox of 256; senders wait for room).
  Task<ResolveOutcome> resolve_remote(EndpointAddress address);
  Task<std::optional<PathsHandle>> add_connection(EndpointId remote, netmon::SocketAddr quic_remote,
                                                  std::uint64_t conn_id);
  // A registered connection has ended.
  void connection_closed(const EndpointId& remote, std::uint64_t conn_id, const std::string& reason);

  void set_test_knobs(TestKnobs knobs);
  // Binds every UDP socket anew at its configured address; the receive loops go on over the
  // new ones.
  std::expected<void, std::string> rebind();

  // Shutdown state: the closing token, the second shutdown token, the closed flag.
  const CancelToken& closing_token() const;
  const CancelToken& shutdown_token() const;
  bool is_closed() const;
  void set_closed();
  // Closes the UDP sockets.
  Task<void> release();

  struct Impl;

 private:
  explicit Socket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yw::peer
