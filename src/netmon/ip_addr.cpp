/*
 * Builds, parses, prints and orders IP addresses, and converts socket addresses to and from the
 * system's sockaddr forms. Address bytes stay in network order throughout, while port and flowinfo
 * are held in host order and swapped only at the sockaddr boundary. Equality compares all sixteen
 * bytes, so an IPv4 value must keep its last twelve zero.
 */
#include "netmon/ip_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace yw::netmon {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddr ip;
  ip.family = Family::kV6;
  ip.bytes = bytes;
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string copy(text);
  IpAddr ip;
  if (inet_pton(AF_INET, copy.c_str(), ip.bytes.data()) == 1) return ip;
  ip.family = Family::kV6;
  if (inet_pton(AF_INET6, copy.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::strong_ordering IpAddr::operator<=>(const IpAddr& other) const {
  if (family != other.family) return is_v4() ? std::strong_ordering::less : std::strong_ordering::greater;
  std::size_t n = is_v4() ? 4 : 16;
  int c = std::memcmp(bytes.data(), other.bytes.data(), n);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  std::string text = "[" + ip.to_string();
  // Scope 0 is left out; scope 3 and port 443 give "[fe80::1%3]:443".
  if (scope_id != 0) text += "%" + std::to_string(scope_id);
  return text + "]:" + std::to_string(port);
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears padding such as sin_zero too, so no stale bytes of the caller's buffer remain.
  std::memset(&out, 0, sizeof out);
  if (ip.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_flowinfo = htonl(flowinfo);
  v6->sin6_scope_id = scope_id;
  std::memcpy(&v6->sin6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* address, unsigned length) {
  SocketAddr out;
  // The length must cover the family's whole structure before its fields are read; a shorter
  // address or another family ends in nullopt.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(out.ip.bytes.data(), &v4->sin_addr, 4);
    out.port = ntohs(v4->sin_port);
    return out;
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    out.ip.family = IpAddr::Family::kV6;
    std::memcpy(out.ip.bytes.data(), &v6->sin6_addr, 16);
    out.port = ntohs(v6->sin6_port);
    out.flowinfo = ntohl(v6->sin6_flowinfo);
    out.scope_id = v6->sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

}  // namespace yw::netmon
