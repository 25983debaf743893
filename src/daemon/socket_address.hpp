// socket_address.hpp: an IP address with a port, as the service listens on it and as it sees
// its peers. Read from text strictly: numbers only, never a host name to look up.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace yw::daemon {

struct SocketAddress {
  enum class Family { kIpv4, kIpv6 };

  Family family = Family::kIpv4;
  // Network order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  // "127.0.0.1:7878", "[::1]:7878".
  std::string to_string() const;
  // 127.0.0.0/8 for IPv4; for IPv6 only ::1, so a mapped IPv4 address does not count.
  bool is_loopback() const;

  bool operator==(const SocketAddress&) const = default;
};

// Accepts "a.b.c.d:port" (four decimal numbers without leading zeros) and "[v6]:port".
Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace yw::daemon
