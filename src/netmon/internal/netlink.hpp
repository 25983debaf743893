// netlink.hpp: the system's adapter list and route table, read through rtnetlink dumps.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "netmon/interfaces.hpp"
#include "netmon/io_error.hpp"

namespace yw::netmon::internal {

// One route of the main table with prefix length 0.
struct DefaultRoute {
  IpAddr::Family family = IpAddr::Family::kV4;
  std::uint32_t oif = 0;  // the interface index
  std::optional<IpAddr> gateway;
};

// Every link with its addresses, in the order the system lists the links.
std::expected<std::vector<interfaces::AdapterRecord>, IoError> list_adapters();
// The default routes of the main table, IPv4 first, in the order the system lists them.
std::expected<std::vector<DefaultRoute>, IoError> list_default_routes();

}  // namespace yw::netmon::internal
