// direct_addrs.hpp: the addresses at which remotes may reach this endpoint without a relay,
// with where each came from: the port mapping on the home router, the public address a
// network report observed, the local interfaces and sockets, and configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "netmon/interfaces.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/relay_map.hpp"

namespace yw::peer {

// What the path layer reads of a finished network report.
struct ReportSummary {
  std::optional<netmon::SocketAddr> global_v4;
  std::optional<netmon::SocketAddr> global_v6;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  bool udp_v6 = false;
  std::optional<RelayUrl> preferred_relay;
  bool operator==(const ReportSummary&) const = default;
};

enum class DirectAddrType : std::uint8_t { kUnknown, kLocal, kQad, kPortmapped, kQad4LocalPort, kConfig };
std::string_view direct_addr_type_name(DirectAddrType type);

struct DirectAddr {
  netmon::SocketAddr addr;
  DirectAddrType typ = DirectAddrType::kUnknown;
  bool operator==(const DirectAddr&) const = default;
};

struct DirectAddrInputs {
  std::optional<netmon::SocketAddr> portmapped;
  std::optional<ReportSummary> report;
  // The addresses the IP transports were asked to bind (port 0: any) and, position by
  // position, the addresses they are bound to now.
  std::vector<netmon::SocketAddr> ip_bind_addrs;
  std::vector<netmon::SocketAddr> ip_local_addrs;
  netmon::interfaces::State interfaces;
  std::vector<netmon::SocketAddr> configured;
};

// First source wins: port-mapped, observed, local, configured. Deprecated IPv6 addresses are
// left out. Sorted by address (IPv4 first), then port.
std::vector<DirectAddr> compute_direct_addrs(const DirectAddrInputs& in);

// "{1.2.3.4:5 (Local), ...}" for the direct-address event.
std::string direct_addrs_text(const std::vector<DirectAddr>& addrs);

}  // namespace yw::peer
