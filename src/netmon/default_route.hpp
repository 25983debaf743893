// default_route.hpp: which interface carries the computer's default route, from the main
// routing table (IPv4 first, then IPv6). Blocking: run it on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <variant>

namespace yw::netmon::interfaces {

struct DefaultRouteDetails {
  std::string interface_name;
};

// An error of the peer-network code: its variant carries `meta`, a source location filled only
// when location capture is switched on for the process.
struct RouteError {
  struct NoRoute {};
  struct Netlink {
    std::string source;  // the system's reason
  };
  std::variant<NoRoute, Netlink> kind;
  std::optional<std::source_location> meta;

  std::string display() const;    // "not route found", "netlink"
  std::string debug_alt() const;  // the variant with its fields, over several lines
  std::string report() const;     // the display text followed by its sources
};

std::expected<DefaultRouteDetails, RouteError> query_default_route();

}  // namespace yw::netmon::interfaces
