// quic/datagram_path.hpp: all the QUIC engine sees of the layer under it: datagrams out,
// datagrams in, and the local address a destination is sent from. The engine holds the layer
// through this and nothing more; the layer never holds the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/asio_fwd.hpp"
#include "netmon/ip_addr.hpp"
#include "netmon/udp_types.hpp"

namespace yw::peer::quic {

class DatagramPath {
 public:
  // A received datagram: the local address it came in on, its source, its bytes.
  using Receiver = std::function<void(const netmon::SocketAddr& local, const netmon::SocketAddr& remote,
                                      std::span<const std::uint8_t> datagram, netmon::udp::Ecn ecn)>;

  virtual ~DatagramPath() = default;
  // Hands every datagram received from now on to `receiver`.
  virtual void start_receiving(Receiver receiver) = 0;
  // `transmit.destination` is the QUIC-side address.
  virtual Task<void> send(netmon::udp::Transmit transmit) = 0;
  virtual std::size_t max_transmit_segments() const = 0;
  // The local address datagrams to `destination` leave from; none without a path for its family.
  virtual std::optional<netmon::SocketAddr> local_addr_for(const netmon::SocketAddr& destination) const = 0;
};

}  // namespace yw::peer::quic
