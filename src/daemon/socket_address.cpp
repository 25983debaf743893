#include "daemon/socket_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace yw::daemon {

namespace {

constexpr std::string_view kSyntax = "invalid socket address syntax";

bool parse_port(std::string_view text, std::uint16_t& port) {
  // Five digits cap the value at 99999, so from_chars cannot overflow; "00080" is still taken, as
  // 80.
  if (text.empty() || text.size() > 5) return false;
  // from_chars stops at the first non-digit, so without this "80x" would read as 80.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  const bool v6 = family == Family::kIpv6;
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  std::string out = v6 ? "[" + std::string(text) + "]" : std::string(text);
  return out + ":" + std::to_string(port);
}

bool SocketAddress::is_loopback() const {
  if (family == Family::kIpv4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress address;
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // For "[::1]" the substr starts at the very end and gives an empty view rather than throwing,
    // so a missing port is refused here.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return fail(std::string(kSyntax));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    address.family = SocketAddress::Family::kIpv6;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(std::string(kSyntax));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // inet_pton takes only the plain numeric forms: no host names, zones or shorthand such as
  // "127.1", and no leading zeros in IPv4 parts.
  const int family = address.family == SocketAddress::Family::kIpv6 ? AF_INET6 : AF_INET;
  // c_str() ends at the first NUL, so inet_pton would not see anything after one.
  if (host.find('\0') != std::string::npos || ::inet_pton(family, host.c_str(), address.bytes.data()) != 1 ||
      !parse_port(port, address.port))
    return fail(std::string(kSyntax));
  return address;
}

}  // namespace yw::daemon
