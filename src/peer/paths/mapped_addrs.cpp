/*
 * Gives relay paths, custom addresses and whole endpoints random private IPv6 addresses, and
 * translates paths between those and the transports' own form. generate() writes a prefix, a
 * subnet and random bytes; classify() reads the first two back to tell the kind, and an AddrMap
 * remembers which key an address stands for. to_quic_path() may create entries, while
 * transport_addr_for() and from_quic_path() just look them up, so an address must have come from
 * these tables to be translated back. Each table locks for itself, and what its in-use check
 * reports as held is not evicted.
 */
#include "peer/paths/mapped_addrs.hpp"

#include "core/log.hpp"
#include "core/random.hpp"

namespace yw::peer {
namespace {
constexpr std::string_view kMappedTarget = "yw_peer::socket::mapped_addrs";
// Written by generate() and compared by classify(), so both must use this one array; the six bytes
// print as fd15:70a:510b.
constexpr std::array<std::uint8_t, 6> kPrefix = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
}  // namespace

template <MappedSubnet kSubnet>
MappedAddr<kSubnet> MappedAddr<kSubnet>::generate() {
  MappedAddr out;
  std::copy(kPrefix.begin(), kPrefix.end(), out.bytes.begin());
  // High byte first, as classify() reads it back: kCustom is 3, so bytes 6 and 7 become 00 03 and
  // the address starts fd15:70a:510b:3.
  out.bytes[6] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(kSubnet) >> 8);
  out.bytes[7] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(kSubnet) & 0xff);
  // The last 8 of the 16 bytes are random. Nothing here checks that the result is new;
  // get_or_create() draws again on a collision.
  random_bytes(std::span<std::uint8_t>(out.bytes.data() + 8, 8));
  return out;
}
// The template's body lives in this source file, so a subnet used from elsewhere needs its
// instantiation here or it will not link.
template struct MappedAddr<MappedSubnet::kEndpointId>;
template struct MappedAddr<MappedSubnet::kRelay>;
template struct MappedAddr<MappedSubnet::kCustom>;

MappedAddrKind MappedAddrKind::classify(const netmon::SocketAddr& addr) {
  // The port plays no part in the choice; the address bytes alone decide.
  if (addr.ip.is_v4() || !std::equal(kPrefix.begin(), kPrefix.end(), addr.ip.bytes.begin())) {
    return {Kind::kIp, addr};
  }
  std::uint16_t subnet = static_cast<std::uint16_t>(addr.ip.bytes[6] << 8 | addr.ip.bytes[7]);
  // A mapped address comes back with the fixed port whatever port it arrived with: port 443 on
  // subnet 1 becomes kRelay with port 12345.
  netmon::SocketAddr mapped{addr.ip, kMappedAddrPort, 0, 0};
  switch (subnet) {
    case 0: return {Kind::kMixed, mapped};
    case 1: return {Kind::kRelay, mapped};
    case 3: return {Kind::kCustom, mapped};
    // A subnet without a kind, such as 2, counts as an ordinary IP address and keeps its own port,
    // flow and scope.
    default: return {Kind::kIp, addr};
  }
}

namespace {
// One overload for each key type, so the shared template below can log its key with a single call.
std::string key_text(const EndpointId& id) { return id.fmt_short(); }
std::string key_text(const RelayKey& key) { return key.url.str() + " " + key.endpoint_id.fmt_short(); }
std::string key_text(const CustomAddr& key) { return to_string(TransportAddr(key)); }
}  // namespace

// Lookup, eviction and insertion happen under one hold of the lock, so two threads asking for the
// same new key get the same address. A known key returns at once, even from a full table, and does
// not become younger by being asked for.
template <class Key, class Addr>
std::optional<Addr> AddrMap<Key, Addr>::get_or_create(const Key& key, const std::function<bool(const Key&)>& may_evict) {
  std::lock_guard hold(inner_->lock);
  Inner& m = *inner_;
  if (auto it = m.lookup.find(key); it != m.lookup.end()) return it->second;
  if (m.addrs.size() >= m.capacity) {
    // Oldest first; an entry the owner still uses stays.
    bool evicted = false;
    // by_age is sorted by creation number, so the walk starts at the entry created first. One
    // removal is enough, because a call adds at most one entry.
    for (auto it = m.by_age.begin(); it != m.by_age.end(); ++it) {
      const Key& old = m.addrs.at(it->second).first;
      // Either callback can veto the entry; an empty callback has no say.
      if ((may_evict && !may_evict(old)) || (m.in_use && m.in_use(old))) continue;
      // `old` refers into the addrs entry, so the lookup entry has to go before that one is
      // erased.
      m.lookup.erase(old);
      m.addrs.erase(it->second);
      m.by_age.erase(it);
      evicted = true;
      break;
    }
    // With capacity 0 the walk finds nothing to evict, so a new key ends here too.
    if (!evicted) return std::nullopt;
  }
  Addr addr = Addr::generate();
  while (m.addrs.contains(addr)) addr = Addr::generate();
  // The order number is stored beside the key in addrs, which is how eviction gets from age to
  // address to key. The three maps describe the same entries and must change together.
  std::uint64_t order = m.next_order++;
  m.addrs.emplace(addr, std::make_pair(key, order));
  m.lookup.emplace(key, addr);
  m.by_age.emplace(order, addr);
  log::trace(kMappedTarget, "generated new addr", {{"addr", addr.ip().to_string()}, {"key", key_text(key)}});
  return addr;
}

template class AddrMap<EndpointId, EndpointIdMappedAddr>;
template class AddrMap<RelayKey, RelayMappedAddr>;
template class AddrMap<CustomAddr, CustomMappedAddr>;

namespace transports {
std::string to_string(const Addr& addr) {
  if (auto* ip = std::get_if<IpPath>(&addr)) return ip->remote.to_string();
  if (auto* relay = std::get_if<RelayPath>(&addr)) return "Relay(" + relay->url.str() + ", " + relay->endpoint_id.fmt_short() + ")";
  return yw::peer::to_string(TransportAddr(std::get<CustomPath>(addr).remote));
}
}  // namespace transports

netmon::SocketAddr canonical_addr(netmon::SocketAddr a) {
  if (a.ip.is_v4()) return a;
  static constexpr std::array<std::uint8_t, 12> kV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kV4Mapped.begin(), kV4Mapped.end(), a.ip.bytes.begin()))
    return {netmon::IpAddr::v4(a.ip.bytes[12], a.ip.bytes[13], a.ip.bytes[14], a.ip.bytes[15]), a.port, 0, 0};
  a.flowinfo = 0;
  a.scope_id = 0;
  return a;
}

netmon::SocketAddr to_v6_form(const netmon::SocketAddr& a) {
  if (!a.ip.is_v4()) return a;
  std::array<std::uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  std::copy(a.ip.bytes.begin(), a.ip.bytes.begin() + 4, b.begin() + 12);
  return {netmon::IpAddr::v6(b), a.port, 0, 0};
}

// The capacity holds for each table by itself. The two callbacks copy the shared pointer to the
// users, so the counts live as long as the tables that ask them. The endpoint table gets no such
// callback.
MappedAddrs::MappedAddrs(std::size_t capacity) : endpoint_addrs(capacity), relay_addrs(capacity), custom_addrs(capacity) {
  // Only the endpoint id is asked about, so holding a remote keeps its entries on every relay URL.
  relay_addrs.set_in_use([u = users](const RelayKey& key) { return u->remote_held(key.endpoint_id); });
  custom_addrs.set_in_use([u = users](const CustomAddr& key) { return u->custom_held(key); });
}

std::optional<transports::Addr> MappedAddrs::transport_addr_for(const netmon::SocketAddr& quic_side) const {
  auto kind = MappedAddrKind::classify(quic_side);
  switch (kind.kind) {
    case MappedAddrKind::Kind::kIp: return transports::IpPath{canonical_addr(quic_side), std::nullopt};
    case MappedAddrKind::Kind::kMixed:
      log::error(kMappedTarget, "Failed to convert addr to transport addr: Mixed mapped addr has no transport address");
      return std::nullopt;
    case MappedAddrKind::Kind::kRelay:
      // classify() has proved just the subnet; the table must also know the address, or the path
      // is refused.
      if (auto key = relay_addrs.get_key(RelayMappedAddr{quic_side.ip.bytes}))
        return transports::RelayPath{key->url, key->endpoint_id};
      log::error(kMappedTarget, "Failed to convert addr to transport addr: Unknown relay mapped addr");
      return std::nullopt;
    case MappedAddrKind::Kind::kCustom:
      if (auto key = custom_addrs.get_key(CustomMappedAddr{quic_side.ip.bytes})) return transports::CustomPath{*key, std::nullopt};
      log::error(kMappedTarget, "Failed to convert addr to transport addr: Unknown custom mapped addr");
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<NetworkPath> MappedAddrs::to_quic_path(const transports::Addr& path) {
  if (auto* ip = std::get_if<transports::IpPath>(&path)) {
    auto remote = ip->remote;
    if (!remote.ip.is_v4()) {
      remote.flowinfo = 0;
      // Tests for fe80::/10, the top two bits of the second byte being 10: fe9a passes (0x9a &
      // 0xc0 is 0x80), fec0 does not. Such addresses, like multicast ones, need the scope to say
      // which link is meant.
      bool link_local = remote.ip.bytes[0] == 0xfe && (remote.ip.bytes[1] & 0xc0) == 0x80;
      bool multicast = remote.ip.bytes[0] == 0xff;
      if (!link_local && !multicast) remote.scope_id = 0;
    }
    return NetworkPath{remote, ip->local};
  }
  if (auto* relay = std::get_if<transports::RelayPath>(&path)) {
    auto mapped = relay_addrs.get_or_create(RelayKey{relay->url, relay->endpoint_id});
    if (!mapped) return std::nullopt;
    return NetworkPath{mapped->socket_addr(), std::nullopt};
  }
  auto& custom = std::get<transports::CustomPath>(path);
  auto mapped = custom_addrs.get_or_create(custom.remote);
  if (!mapped) return std::nullopt;
  std::optional<netmon::IpAddr> local;
  if (custom.local) {
    auto l = custom_addrs.get_or_create(*custom.local);
    // A local part that gets no address fails the whole path rather than being dropped from it.
    if (!l) return std::nullopt;
    local = l->ip();
  }
  return NetworkPath{mapped->socket_addr(), local};
}

std::optional<transports::Addr> MappedAddrs::from_quic_path(const NetworkPath& path) const {
  auto remote = transport_addr_for(path.remote);
  if (!remote) return std::nullopt;
  if (auto* ip = std::get_if<transports::IpPath>(&*remote)) {
    ip->local = path.local;
    return remote;
  }
  if (auto* custom = std::get_if<transports::CustomPath>(&*remote)) {
    // The local part is restored only from a custom mapped address; with anything else, or one the
    // table does not know, the path is still returned, with no local part.
    if (path.local && !path.local->is_v4()) {
      netmon::SocketAddr local{*path.local, kMappedAddrPort, 0, 0};
      if (MappedAddrKind::classify(local).kind == MappedAddrKind::Kind::kCustom)
        custom->local = custom_addrs.get_key(CustomMappedAddr{path.local->bytes});
    }
  }
  return remote;
}

}  // namespace yw::peer
