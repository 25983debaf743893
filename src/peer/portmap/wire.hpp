// wire.hpp: the datagrams of PCP (MAP only) and NAT-PMP, and the checks that make a reply an
// answer to what we asked. A reply that fails a check is not an error: it is ignored, and the
// wait for the real answer goes on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netmon/ip_addr.hpp"

namespace yw::peer::portmap {

// Both protocols listen here on the gateway.
inline constexpr std::uint16_t kServerPort = 5351;

using Nonce = std::array<std::uint8_t, 12>;

namespace pcp {

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint8_t kOpMap = 1;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kSuccess = 0;
inline constexpr std::uint8_t kUnsupportedVersion = 1;

struct MapRequest {
  netmon::IpAddr client;  // our address as the gateway sees it
  Nonce nonce{};
  std::uint16_t internal_port = 0;
  std::uint32_t lifetime = 0;  // 0 deletes the mapping
  std::optional<netmon::SocketAddr> suggested;  // the external address we had, when renewing
};

struct MapResponse {
  std::uint8_t result = 0;
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  netmon::SocketAddr external;
};

std::vector<std::uint8_t> encode(const MapRequest& request);

// An answer to `asked`: version, opcode with the response bit, protocol, nonce and internal
// port all as asked; a successful answer carries an IPv4 external address.
std::optional<MapResponse> decode(std::span<const std::uint8_t> datagram, const MapRequest& asked);

// A NAT-PMP-only gateway answers a PCP request with its own "unsupported version".
bool is_version_refusal(std::span<const std::uint8_t> datagram);

}  // namespace pcp

namespace natpmp {

inline constexpr std::uint8_t kOpAddress = 0;
inline constexpr std::uint8_t kOpMapUdp = 1;
inline constexpr std::uint16_t kSuccess = 0;

struct AddressResponse {
  std::uint16_t result = 0;
  std::uint32_t epoch = 0;
  netmon::IpAddr external;
};

struct MapResponse {
  std::uint16_t result = 0;
  std::uint32_t epoch = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  std::uint32_t lifetime = 0;
};

std::vector<std::uint8_t> encode_address_request();
std::vector<std::uint8_t> encode_map_request(std::uint16_t internal_port, std::uint16_t suggested_external_port,
                                             std::uint32_t lifetime);

std::optional<AddressResponse> decode_address(std::span<const std::uint8_t> datagram);
// An answer for `internal_port`'s UDP mapping.
std::optional<MapResponse> decode_map(std::span<const std::uint8_t> datagram, std::uint16_t internal_port);

}  // namespace natpmp

// The gateway's epoch (seconds since its mappings began) as last seen. A later epoch must have
// moved on about as far as our own clock did; one that fell behind means a gateway that lost
// its mappings, or a reply that is not the gateway's.
struct EpochSeen {
  std::uint32_t epoch = 0;
  std::chrono::steady_clock::time_point at;

  bool admits(std::uint32_t later, std::chrono::steady_clock::time_point now) const;
};

}  // namespace yw::peer::portmap
