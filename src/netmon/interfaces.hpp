// interfaces.hpp: a snapshot of the computer's network interfaces: every adapter with its
// addresses, the local addresses worth using (loopback and regular), whether usable IPv4 and
// IPv6 addresses exist, which interface carries the default route, and when the computer last
// came back from sleep. Plain data, built from scratch and compared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/asio_fwd.hpp"
#include "netmon/ip_addr.hpp"

namespace yw::netmon::interfaces {

// Interface flag bits.
inline constexpr std::uint32_t kFlagUp = 0x1;
inline constexpr std::uint32_t kFlagBroadcast = 0x2;
inline constexpr std::uint32_t kFlagLoopback = 0x4;
inline constexpr std::uint32_t kFlagPointToPoint = 0x8;
inline constexpr std::uint32_t kFlagMulticast = 0x10;

struct Ipv6AddrFlags {
  bool deprecated = false;
  bool temporary = false;
  bool tentative = false;
  bool duplicated = false;
  bool permanent = false;
  bool operator==(const Ipv6AddrFlags&) const = default;
};

struct IpNet {
  IpAddr addr;
  std::uint8_t prefix = 0;
  bool operator==(const IpNet&) const = default;
};

struct V4 {
  IpNet net;
  bool operator==(const V4&) const = default;
};
struct V6 {
  IpNet net;
  std::uint32_t scope_id = 0;
  Ipv6AddrFlags flags;
  bool operator==(const V6&) const = default;
};
using InterfaceNet = std::variant<V4, V6>;

// One adapter as the system lists it.
struct AdapterRecord {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::optional<std::array<std::uint8_t, 6>> mac;
  std::vector<IpNet> ipv4;  // address and prefix length
  std::vector<IpNet> ipv6;
  std::vector<std::uint32_t> ipv6_scope_ids;  // in step with ipv6
  std::vector<Ipv6AddrFlags> ipv6_flags;      // in step with ipv6
  std::vector<IpAddr> gateways;               // of the default routes through it
};

struct Interface {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::optional<std::array<std::uint8_t, 6>> mac_addr;
  std::vector<InterfaceNet> addrs;

  static Interface from_adapter(const AdapterRecord& adapter);
  bool is_up() const { return (flags & kFlagUp) != 0; }
  bool is_loopback() const { return (flags & kFlagLoopback) != 0; }
};

struct LocalAddresses {
  std::vector<IpAddr> loopback;
  std::vector<IpAddr> regular;

  static LocalAddresses from_interfaces(const std::vector<AdapterRecord>& adapters);
  bool operator==(const LocalAddresses&) const = default;
};

struct State {
  std::map<std::string, Interface> interfaces;
  LocalAddresses local_addresses;
  bool have_v6 = false;
  bool have_v4 = false;
  bool is_expensive = false;
  std::optional<std::string> default_route_interface;
  std::optional<std::chrono::nanoseconds> last_unsuspend;  // on the boot clock

  // Lists the adapters and awaits the default route lookup on `blocking`. Never fails.
  static Task<State> build(boost::asio::any_io_executor blocking);
  // The pure part: from an adapter list and the lookup's answer.
  static State from_adapters(const std::vector<AdapterRecord>& adapters,
                             std::optional<std::string> default_route_interface);

  // A change that matters to the path layer (addresses, flags, the default route).
  bool differs_from(const State& other) const;
  // Equality for publishing: interfaces without their addresses, every other field.
  bool operator==(const State& other) const;

  // The field-by-field debug text.
  std::string debug() const;
};

struct RouterInfo {
  IpAddr gateway;
  std::optional<IpAddr> local_ip;
};

// The default gateway and the local address the system picks for outgoing traffic.
std::optional<RouterInfo> probe_home_router();

}  // namespace yw::netmon::interfaces
