// path_layer.hpp: the path layer under the QUIC engine: its transports (the IP sockets, and
// relays or custom transports as more transports), the mapped-address tables, one actor per
// remote endpoint, the network monitor, port mapper and network reports. The engine sees it
// only as a datagram path and the endpoint owns both. The QUIC layer addresses a remote as a
// whole by its endpoint-id mapped address; the send path takes the remote's selected path from
// its route slot, or hands the datagram to the remote's actor. Test knobs drop, delay and
// reorder outgoing datagrams.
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
#include "netmon/monitor.hpp"
#include "netmon/ip_addr.hpp"
#include "netmon/udp_types.hpp"
#include "peer/builder.hpp"
#include "peer/lookup/address_lookup.hpp"
#include "peer/error.hpp"
#include "peer/tls/identity.hpp"
#include "peer/paths/actor.hpp"
#include "peer/paths/direct_addrs.hpp"
#include "peer/paths/mapped_addrs.hpp"
#include "peer/paths/metrics.hpp"
#include "peer/paths/path_watcher.hpp"
#include "peer/paths/remote_map.hpp"
#include "peer/paths/transports.hpp"
#include "peer/dns_resolver.hpp"
#include "peer/endpoint_address.hpp"
#include "peer/hooks.hpp"
#include "peer/quic/connection.hpp"
#include "peer/quic/datagram_path.hpp"
#include "core/http_client.hpp"
#include "peer/relay_map.hpp"
#include "peer/runtime.hpp"

namespace yw::peer {

// The addresses at which our IP transports can be reached without a relay: a transport bound
// to the unspecified address of its family stands for every regular local address of that
// family (the loopback ones when there is none and nothing was found before), one bound to a
// specific address for that address. Deprecated IPv6 addresses are left out. Sorted, unique.
std::vector<netmon::SocketAddr> local_direct_addrs(const netmon::interfaces::State& state,
                                                   const std::vector<netmon::SocketAddr>& bound);

// Outgoing datagrams only: each knob acts on every datagram independently.
struct TestKnobs {
  double loss = 0;                       // share dropped
  std::chrono::milliseconds delay{0};    // added to every datagram
  double reorder = 0;                    // share held back until after the next one
};

class PathLayer final : public quic::DatagramPath, public std::enable_shared_from_this<PathLayer> {
 public:
  struct Options {
    std::optional<SecretKey> key;  // required
    std::vector<TransportEntry> transports;
    std::vector<std::shared_ptr<transports::Transport>> extra_transports;  // relays, custom ones
    std::optional<std::string> user_data;  // published with the endpoint's addresses
    std::size_t max_remotes = 4096;
    EndpointHooksList hooks;
    std::optional<std::string> proxy_url;
    std::shared_ptr<const DnsResolver> dns_resolver;
    std::shared_ptr<const HttpsTlsConfig> relay_tls;
    EndpointMetrics metrics;
    bool port_mapping = true;
    bool net_report = true;
    std::shared_ptr<ActorClock> clock;  // none: the steady clock
    std::vector<netmon::SocketAddr> configured_addrs;  // offered as direct addresses
    NetReporter net_reporter;                        // none: the built-in report
    std::shared_ptr<PortMapper> port_mapper;         // none: the built-in client, when mapping is on
    netmon::MonitorOptions monitor;
  };
  // Makes the address-lookup registry, binds the transports, makes the endpoint's task
  // runtime and the remote map, then starts the network monitor and the path layer actor.
  static Task<std::expected<std::shared_ptr<PathLayer>, EndpointBindError>> spawn(Options options);
  ~PathLayer() override;

  // Starts one receive loop per UDP socket, handing every datagram to `receiver`.
  void start_receiving(Receiver receiver) override;
  // `transmit.destination` is the QUIC-side address: an endpoint-id mapped address or a plain one.
  Task<void> send(netmon::udp::Transmit transmit) override;
  std::size_t max_transmit_segments() const override;
  // The bound local address of the socket the QUIC side uses for `destination`.
  std::optional<netmon::SocketAddr> local_addr_for(const netmon::SocketAddr& destination) const override;
  std::vector<netmon::SocketAddr> local_addrs() const;
  MappedAddrs& mapped_addrs();
  const std::shared_ptr<RemoteMap>& remote_map() const;
  const std::shared_ptr<transports::Transports>& transports() const;
  const EndpointMetrics& metrics() const;
  const SecretKey& secret_key() const;
  const EndpointHooksList& hooks() const;
  const std::optional<std::string>& proxy_url() const;
  const std::shared_ptr<const DnsResolver>& dns_resolver() const;
  const std::shared_ptr<const HttpsTlsConfig>& relay_tls() const;
  const std::shared_ptr<Runtime>& runtime() const;
  AddressLookupServices& address_lookup();
  // The endpoint's own address: its id, its direct addresses and its home relay.
  EndpointAddress addr() const;
  // The direct addresses with their kinds, and the latest network report.
  std::vector<DirectAddr> direct_addrs() const;
  Watchable<std::vector<DirectAddr>> watch_direct_addrs() const;
  std::optional<ReportSummary> net_report() const;
  std::optional<RelayUrl> home_relay() const;
  // To the path layer actor, without waiting: a full inbox drops the message with a warning.
  void post(ActorMessage message);
  // The same, waiting for room instead; dropped only once the path layer has shut down.
  Task<void> post_waiting(ActorMessage message);
  const netmon::Monitor& monitor() const;
  AddrWatcher watch_addr() const;
  // The remote's endpoint-id mapped address, made when new; none when the table is full of
  // remotes still in use.
  std::optional<EndpointIdMappedAddr> endpoint_mapped_addr(const EndpointId& remote);

  // To the remote's actor (inbox of 16; these wait for room).
  Task<ResolveOutcome> resolve_remote(EndpointAddress address);
  // The actor watches the connection until it closes; none when it could not take it.
  Task<std::optional<PathWatcher>> add_connection(EndpointId remote, quic::QuicConnection conn);

  void set_test_knobs(TestKnobs knobs);
  // Binds every UDP socket anew at its address; the receive loops go on over the new ones.
  std::expected<void, std::string> rebind();
  // For tests: binds every UDP socket anew on a new port, as behind a NAT's new mapping.
  std::expected<void, std::string> rebind_on_new_ports();

  // Shutdown state: the closing token, the second shutdown token, the closed flag.
  const CancelToken& closing_token() const;
  const CancelToken& shutdown_token() const;
  bool is_closed() const;
  void set_closed();
  // Stops the remote actors, closes the port mapping and the transports, drops the monitor.
  Task<void> release();

  struct Impl;

 private:
  explicit PathLayer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yw::peer
