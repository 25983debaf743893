/*
 * Gathers the endpoint's possible direct addresses into one map keyed by IP and port, then
 * flattens it into a sorted vector. A key already present is left alone, so the order of the
 * blocks in compute_direct_addrs decides which type an address is reported with. Nothing is kept
 * between calls: the result depends on the inputs alone.
 */
#include "peer/paths/direct_addrs.hpp"

#include <algorithm>
#include <map>

namespace yw::peer {

namespace {

bool unspecified(const netmon::IpAddr& ip) {
  std::size_t width = ip.is_v4() ? 4 : 16;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + width, [](std::uint8_t x) { return x == 0; });
}

// Compares IP and port only, so addresses that differ in another SocketAddr field share one map
// entry.
struct ByAddr {
  bool operator()(const netmon::SocketAddr& x, const netmon::SocketAddr& y) const {
    if (x.ip != y.ip) return x.ip < y.ip;
    return x.port < y.port;
  }
};

// The flags of the first interface entry with this IPv6 address.
std::optional<netmon::interfaces::Ipv6AddrFlags> v6_flags(const netmon::interfaces::State& state, const netmon::IpAddr& ip) {
  for (auto& [name, interface] : state.interfaces)
    for (auto& net : interface.addrs)
      if (auto* v6 = std::get_if<netmon::interfaces::V6>(&net); v6 && v6->net.addr == ip) return v6->flags;
  return std::nullopt;
}

}  // namespace

std::string_view direct_addr_type_name(DirectAddrType type) {
  switch (type) {
    case DirectAddrType::kUnknown: return "Unknown";
    case DirectAddrType::kLocal: return "Local";
    case DirectAddrType::kQad: return "Qad";
    case DirectAddrType::kPortmapped: return "Portmapped";
    case DirectAddrType::kQad4LocalPort: return "Qad4LocalPort";
    case DirectAddrType::kConfig: return "Config";
  }
  return "Unknown";
}

std::vector<DirectAddr> compute_direct_addrs(const DirectAddrInputs& in) {
  struct Candidate {
    DirectAddrType typ;
    bool deprecated = false;
  };
  std::map<netmon::SocketAddr, Candidate, ByAddr> found;
  auto add = [&found](netmon::SocketAddr a, DirectAddrType typ, bool deprecated = false) {
    found.try_emplace(a, Candidate{typ, deprecated});
  };
  auto add_local = [&](netmon::SocketAddr a) {
    bool deprecated = false;
    // An IPv6 address found on no interface has no flags and counts as not deprecated.
    if (!a.ip.is_v4())
      if (auto flags = v6_flags(in.interfaces, a.ip)) deprecated = flags->deprecated;
    add(a, DirectAddrType::kLocal, deprecated);
  };

  if (in.portmapped) add(*in.portmapped, DirectAddrType::kPortmapped);
  if (in.report) {
    auto& r = *in.report;
    if (r.global_v4) {
      add(*r.global_v4, DirectAddrType::kQad);
      auto fixed = std::find_if(in.ip_bind_addrs.begin(), in.ip_bind_addrs.end(), [](auto& a) { return a.port != 0; });
      bool varies = r.mapping_varies_by_dest_ipv4.value_or(false) || r.mapping_varies_by_dest_ipv6.value_or(false);
      // A port seen under a mapping that varies by destination need not hold for other remotes.
      // With observed port 40123 and bind port 7000, the public IP is offered with 7000 too, which
      // works if the router forwards that port.
      if (fixed != in.ip_bind_addrs.end() && varies) add(netmon::SocketAddr{r.global_v4->ip, fixed->port, 0, 0}, DirectAddrType::kQad4LocalPort);
    }
    if (r.global_v6) add(*r.global_v6, DirectAddrType::kQad);
  }

  std::size_t pairs = std::min(in.ip_bind_addrs.size(), in.ip_local_addrs.size());
  std::optional<std::uint16_t> v4_port, v6_port;
  for (std::size_t i = 0; i < pairs; ++i) {
    auto& bound = in.ip_local_addrs[i];
    // For sockets bound to the wildcard address, the first of each family gives the port that is
    // paired with the interface addresses below.
    if (!unspecified(bound.ip)) continue;
    auto& port = bound.ip.is_v4() ? v4_port : v6_port;
    if (!port) port = bound.port;
  }
  if (v4_port || v6_port) {
    const auto* list = &in.interfaces.local_addresses.regular;
    // Loopback is the last resort: no regular address, and nothing from the port mapping or the
    // report.
    if (list->empty() && found.empty()) list = &in.interfaces.local_addresses.loopback;
    for (auto& ip : *list) {
      if (ip.is_v4() && v4_port) add_local(netmon::SocketAddr{ip, *v4_port, 0, 0});
      if (!ip.is_v4() && v6_port) add_local(netmon::SocketAddr{ip, *v6_port, 0, 0});
    }
  }
  // The requested address decides, but the bound one is added, because a request for port 0 has
  // its real port only there.
  for (std::size_t i = 0; i < pairs; ++i)
    if (!unspecified(in.ip_bind_addrs[i].ip)) add_local(in.ip_local_addrs[i]);

  for (auto& a : in.configured) add(a, DirectAddrType::kConfig);

  std::vector<DirectAddr> out;
  // Filtered here and not on insertion: a deprecated address keeps its key, so a configured
  // duplicate does not bring it back.
  for (auto& [addr, c] : found)
    if (!c.deprecated) out.push_back(DirectAddr{addr, c.typ});
  return out;
}

std::string direct_addrs_text(const std::vector<DirectAddr>& addrs) {
  std::string out = "{";
  for (auto& d : addrs) {
    if (out.size() > 1) out += ", ";
    out += d.addr.to_string() + " (" + std::string(direct_addr_type_name(d.typ)) + ")";
  }
  return out + "}";
}

}  // namespace yw::peer
