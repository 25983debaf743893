// mapped_addrs.hpp: private IPv6 addresses in fd15:70a:510b::/48 that stand for a remote
// endpoint as a whole, a relay path or a custom address, so the QUIC layer can address them
// like socket addresses. The tables are bounded: what remote senders make us create cannot
// grow them without limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "netmon/ip_addr.hpp"
#include "peer/lookup/address_lookup.hpp"
#include "peer/tls/identity.hpp"
#include "peer/relay_map.hpp"

namespace yw::peer {

inline constexpr std::uint16_t kMappedAddrPort = 12345;

// Bytes 6 and 7 of a mapped address tell its kind.
enum class MappedSubnet : std::uint16_t { kEndpointId = 0, kRelay = 1, kCustom = 3 };

template <MappedSubnet kSubnet>
struct MappedAddr {
  std::array<std::uint8_t, 16> bytes{};
  static MappedAddr generate();
  netmon::IpAddr ip() const { return netmon::IpAddr::v6(bytes); }
  // Port 12345, flow information 0, scope 0.
  netmon::SocketAddr socket_addr() const { return {ip(), kMappedAddrPort, 0, 0}; }
  auto operator<=>(const MappedAddr&) const = default;
};
using EndpointIdMappedAddr = MappedAddr<MappedSubnet::kEndpointId>;
using RelayMappedAddr = MappedAddr<MappedSubnet::kRelay>;
using CustomMappedAddr = MappedAddr<MappedSubnet::kCustom>;

struct MappedAddrKind {
  enum class Kind { kIp, kMixed, kRelay, kCustom };
  Kind kind = Kind::kIp;
  netmon::SocketAddr addr;  // kIp: the address; otherwise the mapped address's socket form
  static MappedAddrKind classify(const netmon::SocketAddr& addr);
};

// One table: key to mapped address and back, behind its own mutex. Entries stay for the life
// of the path layer unless the table is full, when the oldest entry the owner lets go is evicted.
template <class Key, class Addr>
class AddrMap final {
 public:
  explicit AddrMap(std::size_t capacity) : inner_(std::make_shared<Inner>()) { inner_->capacity = capacity; }

  // The key's address, created when new; none when the table is full and nothing may go.
  // `may_evict` is asked with the lock held and must not call back into this table.
  std::optional<Addr> get_or_create(const Key& key, const std::function<bool(const Key&)>& may_evict = {});
  // Asked, with the lock held, for every eviction: an entry in use stays whoever creates.
  void set_in_use(std::function<bool(const Key&)> in_use) {
    std::lock_guard hold(inner_->lock);
    inner_->in_use = std::move(in_use);
  }
  std::optional<Key> get_key(const Addr& addr) const {
    std::lock_guard hold(inner_->lock);
    auto it = inner_->addrs.find(addr);
    if (it == inner_->addrs.end()) return std::nullopt;
    return it->second.first;
  }
  std::optional<Addr> get_addr(const Key& key) const {
    std::lock_guard hold(inner_->lock);
    auto it = inner_->lookup.find(key);
    if (it == inner_->lookup.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard hold(inner_->lock);
    return inner_->addrs.size();
  }

 private:
  struct Inner {
    mutable std::mutex lock;
    std::size_t capacity = 0;
    std::uint64_t next_order = 0;
    std::map<Addr, std::pair<Key, std::uint64_t>> addrs;
    std::map<Key, Addr> lookup;
    std::map<std::uint64_t, Addr> by_age;
    std::function<bool(const Key&)> in_use;
  };
  std::shared_ptr<Inner> inner_;
};

struct RelayKey {
  RelayUrl url;
  EndpointId endpoint_id;
  auto operator<=>(const RelayKey&) const = default;
  bool operator==(const RelayKey&) const = default;
};

namespace transports {

// A path as the transports see it: an IP socket address (with the local IP to send from), a
// relay with the remote's id, or a custom transport's address.
struct IpPath {
  netmon::SocketAddr remote;
  std::optional<netmon::IpAddr> local;
  bool operator==(const IpPath&) const = default;
};
struct RelayPath {
  RelayUrl url;
  EndpointId endpoint_id;
  bool operator==(const RelayPath&) const = default;
};
struct CustomPath {
  CustomAddr remote;
  std::optional<CustomAddr> local;
  bool operator==(const CustomPath&) const = default;
};
using Addr = std::variant<IpPath, RelayPath, CustomPath>;
std::string to_string(const Addr& addr);

}  // namespace transports

// What the QUIC side names a path by.
struct NetworkPath {
  netmon::SocketAddr remote;
  std::optional<netmon::IpAddr> local;
  bool operator==(const NetworkPath&) const = default;
};

// An IPv4-mapped IPv6 address as IPv4; any other IPv6 address without flow and scope.
netmon::SocketAddr canonical_addr(netmon::SocketAddr a);
// An IPv4 address as its IPv4-mapped IPv6 form; IPv6 unchanged.
netmon::SocketAddr to_v6_form(const netmon::SocketAddr& a);

// Who uses a relay or custom mapped address: the remotes with an actor (which owns their
// connections and known addresses) and the custom addresses those actors know. Its lock is a
// leaf, taken under a table's lock or the remote map's.
class MappedAddrUsers final {
 public:
  void hold_remote(const EndpointId& id) { change(remotes_, id, true); }
  void release_remote(const EndpointId& id) { change(remotes_, id, false); }
  void hold_custom(const CustomAddr& addr) { change(customs_, addr, true); }
  void release_custom(const CustomAddr& addr) { change(customs_, addr, false); }
  bool remote_held(const EndpointId& id) const { return held(remotes_, id); }
  bool custom_held(const CustomAddr& addr) const { return held(customs_, addr); }

 private:
  template <class K>
  void change(std::map<K, std::size_t>& counts, const K& key, bool hold) {
    std::lock_guard guard(lock_);
    if (hold) {
      ++counts[key];
    } else if (auto it = counts.find(key); it != counts.end() && --it->second == 0) {
      counts.erase(it);
    }
  }
  template <class K>
  bool held(const std::map<K, std::size_t>& counts, const K& key) const {
    std::lock_guard guard(lock_);
    return counts.contains(key);
  }
  mutable std::mutex lock_;
  std::map<EndpointId, std::size_t> remotes_;
  std::map<CustomAddr, std::size_t> customs_;
};

struct MappedAddrs {
  static constexpr std::size_t kCapacity = 16384;
  explicit MappedAddrs(std::size_t capacity = kCapacity);
  AddrMap<EndpointId, EndpointIdMappedAddr> endpoint_addrs;
  AddrMap<RelayKey, RelayMappedAddr> relay_addrs;
  AddrMap<CustomAddr, CustomMappedAddr> custom_addrs;
  // A full relay or custom table evicts only what nobody here holds.
  std::shared_ptr<MappedAddrUsers> users = std::make_shared<MappedAddrUsers>();

  // The transport address a QUIC-side address stands for; none (logged) for an endpoint-id
  // mapped address or one the tables do not hold.
  std::optional<transports::Addr> transport_addr_for(const netmon::SocketAddr& quic_side) const;
  // May create mapped addresses; none only when a table is full.
  std::optional<NetworkPath> to_quic_path(const transports::Addr& path);
  std::optional<transports::Addr> from_quic_path(const NetworkPath& path) const;
};

}  // namespace yw::peer
