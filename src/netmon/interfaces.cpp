/*
 * Turns adapter records into a State: the interfaces by name, the sorted local addresses, which IP
 * families are usable, and the default route's interface. State::build gathers the input, and
 * from_adapters does the rest without asking the system. Two comparisons serve different ends:
 * operator== covers the sorted address lists and the unsuspend time, while differs_from leaves
 * those out and looks at each interface's filtered addresses. probe_home_router stands apart and
 * makes its own adapter listing.
 */
#include "netmon/interfaces.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/log.hpp"
#include "core/run_on.hpp"
#include "netmon/default_route.hpp"
#include "netmon/internal/netlink.hpp"

namespace yw::netmon::interfaces {

namespace {

constexpr std::string_view kTarget = "netmon::interfaces";

// The form ::ffff:a.b.c.d: ten zero bytes, two of ff, then the IPv4 address in the last four,
// which mapped_v4 takes out without checking. Call this first.
bool is_v4_mapped(const IpAddr& ip) {
  if (ip.is_v4()) return false;
  for (int i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

IpAddr mapped_v4(const IpAddr& ip) { return IpAddr::v4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]); }

bool is_v6_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return false;
  for (int i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}
bool is_link_local_v6(const IpAddr& ip) { return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80; }
// fc00::/7: the mask drops the lowest bit, so both fc and fd match.
bool is_unique_local_v6(const IpAddr& ip) { return (ip.bytes[0] & 0xfe) == 0xfc; }
// 2000::/3, first bytes 20 to 3f.
bool is_global_v6(const IpAddr& ip) { return (ip.bytes[0] & 0xe0) == 0x20; }

// The addresses that take part in the major-difference test.
bool counts_for_difference(const InterfaceNet& net) {
  if (const V4* v4 = std::get_if<V4>(&net)) {
    // Loopback, link-local (169.254.x.x) and multicast (224 to 239) do not count, and the IPv6
    // branch leaves out the same three groups.
    const auto& b = v4->net.addr.bytes;
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] >= 0xe0 && b[0] <= 0xef) return false;
    return true;
  }
  const IpAddr& ip = std::get<V6>(net).net.addr;
  return !is_v6_loopback(ip) && !is_link_local_v6(ip) && ip.bytes[0] != 0xff;
}

// The order of `addrs` is kept. from_adapter has sorted them, so two results can be compared
// element by element whatever order the system listed them in.
std::vector<InterfaceNet> filtered(const Interface& i) {
  std::vector<InterfaceNet> out;
  for (const InterfaceNet& net : i.addrs)
    if (counts_for_difference(net)) out.push_back(net);
  return out;
}

// Addresses are left out on purpose of the name: callers that care about them compare them
// separately.
bool same_identity(const Interface& a, const Interface& b) {
  return a.index == b.index && a.name == b.name && a.flags == b.flags && a.mac_addr == b.mac_addr;
}

const IpAddr& address_of(const InterfaceNet& net) {
  return std::visit([](const auto& n) -> const IpAddr& { return n.net.addr; }, net);
}

// Finds the local address the system would use as the source for a far destination, by connecting
// a datagram socket and reading back its own end. Gives nothing when no route fits.
std::optional<IpAddr> preferred_local(bool v6) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  SocketAddr to{v6 ? *IpAddr::parse("fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff") : IpAddr::v4(10, 254, 254, 254), 1, 0,
                0};
  sockaddr_storage storage;
  unsigned len = to.to_sockaddr(storage);
  std::optional<IpAddr> out;
  // Connecting a UDP socket sends nothing: it only asks the system to choose a route.
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0) {
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
      if (auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len)) out = addr->ip;
  }
  // Failures after the socket is open leave `out` empty and still come through here, so the
  // descriptor is closed on each path. An early return above would leak it.
  close(fd);
  return out;
}

// IPv6 is asked only when IPv4 yields no address.
std::optional<IpAddr> preferred_local() {
  if (auto v4 = preferred_local(false)) return v4;
  return preferred_local(true);
}

std::string ip_net_text(const IpNet& net) { return fmt::format("{}/{}", net.addr.to_string(), net.prefix); }

}  // namespace

Interface Interface::from_adapter(const AdapterRecord& adapter) {
  Interface out{adapter.name, adapter.index, adapter.flags, adapter.mac, {}};
  std::vector<InterfaceNet> v4, v6;
  for (const IpNet& net : adapter.ipv4) v4.push_back(V4{net});
  // Address, scope and flags come in three parallel lists, and the shortest sets the count: 3
  // addresses with 2 scope ids give 2 entries, so no index runs past an end.
  std::size_t n = std::min({adapter.ipv6.size(), adapter.ipv6_scope_ids.size(), adapter.ipv6_flags.size()});
  for (std::size_t i = 0; i < n; ++i) v6.push_back(V6{adapter.ipv6[i], adapter.ipv6_scope_ids[i], adapter.ipv6_flags[i]});
  auto by_address = [](const InterfaceNet& a, const InterfaceNet& b) { return address_of(a) < address_of(b); };
  // Each family is sorted by itself and IPv4 goes first. Entries with equal addresses keep their
  // listed order.
  std::stable_sort(v4.begin(), v4.end(), by_address);
  std::stable_sort(v6.begin(), v6.end(), by_address);
  out.addrs = std::move(v4);
  out.addrs.insert(out.addrs.end(), v6.begin(), v6.end());
  return out;
}

LocalAddresses LocalAddresses::from_interfaces(const std::vector<AdapterRecord>& adapters) {
  std::vector<IpAddr> loopback, regular4, regular6, link_local4, unique_local6;
  for (const AdapterRecord& adapter : adapters) {
    // Adapters that are down add no addresses here, though from_adapters still lists them as
    // interfaces.
    if (!(adapter.flags & kFlagUp)) continue;
    bool loopback_adapter = adapter.flags & kFlagLoopback;
    // Shared by real IPv4 addresses and unwrapped mapped ones. On a loopback adapter each address
    // counts as loopback, whatever its value.
    auto classify_v4 = [&](const IpAddr& ip) {
      if (loopback_adapter || ip.bytes[0] == 127) loopback.push_back(ip);
      else if (ip.bytes[0] == 169 && ip.bytes[1] == 254) link_local4.push_back(ip);
      else regular4.push_back(ip);
    };
    for (const IpNet& net : adapter.ipv4) classify_v4(net.addr);
    for (const IpNet& net : adapter.ipv6) {
      const IpAddr& ip = net.addr;
      if (is_v4_mapped(ip)) classify_v4(mapped_v4(ip));
      else if (loopback_adapter || is_v6_loopback(ip)) loopback.push_back(ip);
      else if (is_link_local_v6(ip)) continue;
      else if (is_unique_local_v6(ip)) unique_local6.push_back(ip);
      else regular6.push_back(ip);
    }
  }
  if (regular4.empty() && regular6.empty()) {
    regular4 = std::move(link_local4);
    regular6 = std::move(unique_local6);
  }
  LocalAddresses out;
  out.regular = std::move(regular4);
  out.regular.insert(out.regular.end(), regular6.begin(), regular6.end());
  // Sorting makes the lists independent of adapter order, which operator== relies on when it
  // compares them.
  std::sort(out.regular.begin(), out.regular.end());
  out.loopback = std::move(loopback);
  std::sort(out.loopback.begin(), out.loopback.end());
  return out;
}

State State::from_adapters(const std::vector<AdapterRecord>& adapters, std::optional<std::string> default_route) {
  State state;
  state.local_addresses = LocalAddresses::from_interfaces(adapters);
  for (const AdapterRecord& adapter : adapters) {
    Interface i = Interface::from_adapter(adapter);
    // Only interfaces that are up decide have_v4 and have_v6. A link-local 169.254.x.x address is
    // enough for have_v4, while IPv6 needs a global or unique local one.
    if (i.is_up())
      for (const InterfaceNet& net : i.addrs) {
        if (const V4* v4 = std::get_if<V4>(&net)) {
          if (v4->net.addr.bytes[0] != 127) state.have_v4 = true;
        } else {
          const IpAddr& ip = std::get<V6>(net).net.addr;
          if (!is_v6_loopback(ip) && (is_global_v6(ip) || is_unique_local_v6(ip))) state.have_v6 = true;
        }
      }
    // The key is copied out before `i` is moved, since the order in which the two arguments are
    // evaluated is not fixed. If a name comes twice, the later adapter replaces the earlier.
    std::string key = i.name;
    state.interfaces.insert_or_assign(std::move(key), std::move(i));
  }
  state.default_route_interface = std::move(default_route);
  return state;
}

Task<State> State::build(boost::asio::any_io_executor blocking) {
  auto adapters = internal::list_adapters();
  // A failed listing counts as no adapters, so a State comes out either way, just without
  // interfaces or addresses.
  std::vector<AdapterRecord> list = adapters ? std::move(*adapters) : std::vector<AdapterRecord>{};
  std::optional<std::string> route;
  // Neither an error result nor an exception from the route query stops the build: both are logged
  // and leave the route empty. Only this query is handed to `blocking`; the adapter listing above
  // runs in the caller's context.
  try {
    auto query = []() -> boost::asio::awaitable<std::expected<DefaultRouteDetails, RouteError>> {
      co_return query_default_route();
    };
    auto found = co_await run_on(blocking, query());
    if (found) route = found->interface_name;
    else log::warn(kTarget, "failed to retrieve default route: " + found.error().debug_alt());
  } catch (const std::exception& e) {
    log::warn(kTarget, std::string("default route task panicked: ") + e.what());
  }
  co_return from_adapters(list, std::move(route));
}

bool State::differs_from(const State& other) const {
  if (have_v6 != other.have_v6 || have_v4 != other.have_v4 || is_expensive != other.is_expensive) return true;
  if (default_route_interface != other.default_route_interface) return true;
  if (interfaces.empty() != other.interfaces.empty()) return true;
  // This loop finds interfaces that are missing here or changed. Only filtered addresses count, so
  // a new fe80:: address alone is no difference.
  for (const auto& [name, theirs] : other.interfaces) {
    auto mine = interfaces.find(name);
    if (mine == interfaces.end()) return true;
    if (!same_identity(mine->second, theirs)) return true;
    if (filtered(mine->second) != filtered(theirs)) return true;
  }
  // The loop above walks only the other side's names: with a and b here and only a there it finds
  // nothing, and b is caught here.
  for (const auto& [name, mine] : interfaces)
    if (!other.interfaces.contains(name)) return true;
  return false;
}

bool State::operator==(const State& other) const {
  // With equal sizes and unique names, finding each of our names on the other side proves the sets
  // equal, so one direction is enough. Addresses per interface are not compared; they count only
  // through local_addresses.
  if (interfaces.size() != other.interfaces.size()) return false;
  for (const auto& [name, mine] : interfaces) {
    auto theirs = other.interfaces.find(name);
    if (theirs == other.interfaces.end() || !same_identity(mine, theirs->second)) return false;
  }
  return local_addresses == other.local_addresses && have_v6 == other.have_v6 && have_v4 == other.have_v4 &&
         is_expensive == other.is_expensive && default_route_interface == other.default_route_interface &&
         last_unsuspend == other.last_unsuspend;
}

// Builds one line of text for the whole state. Doubled braces in the format strings print as
// single ones, and absent optional values print as None.
std::string State::debug() const {
  std::string out = "State { interfaces: {";
  bool first = true;
  for (const auto& [name, i] : interfaces) {
    out += fmt::format("{}\"{}\": Interface {{ name: \"{}\", index: {}, flags: {}, mac_addr: ", first ? "" : ", ",
                       name, i.name, i.index, i.flags);
    first = false;
    if (i.mac_addr) out += fmt::format("Some({})", fmt::join(*i.mac_addr, ", "));
    else out += "None";
    out += ", addrs: [";
    for (std::size_t k = 0; k < i.addrs.size(); ++k) {
      if (k) out += ", ";
      if (const V4* v4 = std::get_if<V4>(&i.addrs[k])) {
        out += "V4(" + ip_net_text(v4->net) + ")";
      } else {
        const V6& v6 = std::get<V6>(i.addrs[k]);
        out += fmt::format(
            "V6 {{ net: {}, scope_id: {}, flags: Ipv6AddrFlags {{ deprecated: {}, temporary: {}, tentative: {}, "
            "duplicated: {}, permanent: {} }} }}",
            ip_net_text(v6.net), v6.scope_id, v6.flags.deprecated, v6.flags.temporary, v6.flags.tentative,
            v6.flags.duplicated, v6.flags.permanent);
      }
    }
    out += "] }";
  }
  auto list = [](const std::vector<IpAddr>& ips) {
    std::string text = "[";
    for (std::size_t k = 0; k < ips.size(); ++k) text += (k ? ", " : "") + ips[k].to_string();
    return text + "]";
  };
  out += fmt::format("}}, local_addresses: LocalAddresses {{ loopback: {}, regular: {} }}, have_v6: {}, have_v4: {}, "
                     "is_expensive: {}, default_route_interface: {}, last_unsuspend: {} }}",
                     list(local_addresses.loopback), list(local_addresses.regular), have_v6, have_v4, is_expensive,
                     default_route_interface ? "Some(\"" + *default_route_interface + "\")" : std::string("None"),
                     last_unsuspend ? fmt::format("Some({}ns)", last_unsuspend->count()) : std::string("None"));
  return out;
}

// Finds the adapter that holds the preferred local address and reports its gateway. Gives nothing
// when there is no such address, the listing fails, or no holder has a gateway.
std::optional<RouterInfo> probe_home_router() {
  auto local = preferred_local();
  if (!local) return std::nullopt;
  auto adapters = internal::list_adapters();
  if (!adapters) return std::nullopt;
  for (const AdapterRecord& adapter : *adapters) {
    const auto& list = local->is_v4() ? adapter.ipv4 : adapter.ipv6;
    bool holds = std::any_of(list.begin(), list.end(), [&](const IpNet& net) { return net.addr == *local; });
    // A holder without gateways does not end the search, as a later adapter may hold the same
    // address. It also guarantees that front() below has an element.
    if (!holds || adapter.gateways.empty()) continue;
    // The first IPv4 gateway wins even when the local address is IPv6; without one, the first
    // listed gateway is taken.
    auto v4 = std::find_if(adapter.gateways.begin(), adapter.gateways.end(), [](const IpAddr& g) { return g.is_v4(); });
    RouterInfo info{v4 != adapter.gateways.end() ? *v4 : adapter.gateways.front(), preferred_local()};
    return info;
  }
  return std::nullopt;
}

}  // namespace yw::netmon::interfaces
