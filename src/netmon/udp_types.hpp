// udp_types.hpp: what the QUIC transport hands the socket to send and gets back per datagram.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netmon/ip_addr.hpp"

namespace yw::netmon::udp {

// The two ECN bits of the IP header.
enum class Ecn : std::uint8_t { kNotEct = 0, kEct1 = 1, kEct0 = 2, kCe = 3 };

struct Transmit {
  SocketAddr destination;
  std::span<const std::uint8_t> contents;
  std::optional<std::size_t> segment_size;  // several datagrams of this size, the last shorter
  Ecn ecn = Ecn::kNotEct;
  std::optional<IpAddr> source;
};

// One received datagram group: `len` bytes of `len / stride` segments.
struct RecvMeta {
  SocketAddr addr;
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<IpAddr> dst_ip;
  Ecn ecn = Ecn::kNotEct;
  std::optional<std::chrono::system_clock::time_point> arrived;  // the kernel's receive time
};

}  // namespace yw::netmon::udp
