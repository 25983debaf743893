// ip_addr.hpp: IP and socket addresses as plain values, without the runtime's headers. Every
// IPv4 address sorts before every IPv6 address; within a family, by numeric value.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace yw::netmon {

struct IpAddr {
  enum class Family : std::uint8_t { kV4, kV6 };
  Family family = Family::kV4;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first four

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr v6(const std::array<std::uint8_t, 16>& bytes);
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const { return family == Family::kV4; }
  std::string to_string() const;

  bool operator==(const IpAddr&) const = default;
  std::strong_ordering operator<=>(const IpAddr&) const;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  // "V4" or "V6", as messages name the family.
  std::string_view family_name() const { return ip.is_v4() ? "V4" : "V6"; }
  // "127.0.0.1:80", "[::1]:80"
  std::string to_string() const;

  // The system's form; returns its length.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* address, unsigned length);

  bool operator==(const SocketAddr&) const = default;
};

}  // namespace yw::netmon
