// upnp.hpp: UPnP IGD port mapping: the gateway's answer to our search, and the SOAP calls
// through miniupnpc. The calls block (HTTP to the gateway): run them off the socket's threads.
// Every URL we follow must name the gateway we searched, so no other host on the network can
// step in as the router.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "netmon/ip_addr.hpp"

namespace yw::peer::portmap::upnp {

inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr std::string_view kSsdpGroup = "239.255.255.250";

std::string search_request();

// The description URL in a search answer, when it is a 200 answer naming `gateway`.
std::optional<std::string> answer_location(std::string_view answer, const netmon::IpAddr& gateway);

// True for an http URL whose host is `host`.
bool url_names_host(std::string_view url, const netmon::IpAddr& host);

struct Service {
  std::string control_url;
  std::string service_type;
};

struct Mapping {
  Service service;
  netmon::SocketAddr external;
  std::uint32_t lease = 0;  // 0: the gateway keeps it until deleted
};

// Reads the description, asks for the external address and maps the UDP port. Blocking.
std::expected<Mapping, std::string> add_mapping(const std::string& location, const netmon::IpAddr& gateway,
                                                const netmon::IpAddr& client, std::uint16_t internal_port,
                                                std::uint16_t external_port, std::uint32_t lease);
// Blocking.
std::expected<void, std::string> delete_mapping(const Service& service, std::uint16_t external_port);

}  // namespace yw::peer::portmap::upnp
