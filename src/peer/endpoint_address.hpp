// endpoint_address.hpp: what is dialled (an endpoint id with the transport addresses known for
// it) and a watcher of the endpoint's own address. Apart from the path layer so that links,
// invites and pairing can name an address without pulling in the peer stack.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "core/watchable.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/relay_map.hpp"
#include "peer/tls/identity.hpp"

namespace yw::peer {

// An address of a custom transport: the transport's id and opaque bytes.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  auto operator<=>(const CustomAddr&) const = default;
  bool operator==(const CustomAddr&) const = default;
};

// A transport address: a relay, an IP socket address or a custom address.
using TransportAddr = std::variant<RelayUrl, netmon::SocketAddr, CustomAddr>;

// What is dialled: an endpoint id with the transport addresses known for it (maybe none).
struct EndpointAddress {
  EndpointId id;
  std::vector<TransportAddr> addrs;

  std::vector<netmon::SocketAddr> ip_addrs() const;
  std::optional<RelayUrl> first_relay() const;
  bool operator==(const EndpointAddress&) const = default;
};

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

}  // namespace yw::peer
