/*
 * Builds synthetic IPv6 addresses for keys such as endpoints and relay paths, and tells their kind
 * from the bytes. An address is a fixed prefix, a two-byte subnet and eight random bytes. The map
 * gives each key one address and, when full, evicts the oldest entry its caller allows; its three
 * indexes change together under one lock.
 */
#include "peer/socket/mapped_addrs.hpp"

#include "core/log.hpp"
#include "core/random.hpp"

namespace yw::peer {
namespace {
constexpr std::string_view kTarget = "yw_peer::socket::mapped_addrs";
constexpr std::array<std::uint8_t, 6> kPrefix = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
}  // namespace

template <MappedSubnet kSubnet>
MappedAddr<kSubnet> MappedAddr<kSubnet>::generate() {
  MappedAddr out;
  std::copy(kPrefix.begin(), kPrefix.end(), out.bytes.begin());
  // High byte first: subnet 3 gives the bytes 0x00 and 0x03, which classify joins again as 0 << 8
  // | 3.
  out.bytes[6] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(kSubnet) >> 8);
  out.bytes[7] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(kSubnet) & 0xff);
  random_bytes(std::span<std::uint8_t>(out.bytes.data() + 8, 8));
  return out;
}
template struct MappedAddr<MappedSubnet::kEndpointId>;
template struct MappedAddr<MappedSubnet::kRelay>;
template struct MappedAddr<MappedSubnet::kCustom>;

MappedAddrKind MappedAddrKind::classify(const netmon::SocketAddr& addr) {
  if (addr.ip.is_v4() || !std::equal(kPrefix.begin(), kPrefix.end(), addr.ip.bytes.begin())) {
    return {Kind::kIp, addr};
  }
  std::uint16_t subnet = static_cast<std::uint16_t>(addr.ip.bytes[6] << 8 | addr.ip.bytes[7]);
  netmon::SocketAddr mapped{addr.ip, kMappedAddrPort, 0, 0};
  switch (subnet) {
    case 0: return {Kind::kMixed, mapped};
    case 1: return {Kind::kRelay, mapped};
    case 3: return {Kind::kCustom, mapped};
    // The prefix alone is not enough: an unknown subnet, such as 2, counts as a plain IP address
    // and keeps its port.
    default: return {Kind::kIp, addr};
  }
}

namespace {
std::string key_text(const EndpointId& id) { return id.fmt_short(); }
std::string key_text(const RelayKey& key) { return key.url.str() + " " + key.endpoint_id.fmt_short(); }
}  // namespace

template <class Key, class Addr>
std::optional<Addr> AddrMap<Key, Addr>::get_or_create(const Key& key, const std::function<bool(const Key&)>& may_evict) {
  std::lock_guard hold(inner_->lock);
  Inner& m = *inner_;
  if (auto it = m.lookup.find(key); it != m.lookup.end()) return it->second;
  if (m.addrs.size() >= m.capacity) {
    // Oldest first; an entry the owner still uses stays.
    bool evicted = false;
    for (auto it = m.by_age.begin(); it != m.by_age.end(); ++it) {
      const Key& old = m.addrs.at(it->second).first;
      // Without a callback, the oldest entry goes unconditionally.
      if (may_evict && !may_evict(old)) continue;
      // The key is a reference into addrs, so the lookup entry must go before the addrs entry that
      // holds it.
      m.lookup.erase(old);
      m.addrs.erase(it->second);
      m.by_age.erase(it);
      evicted = true;
      break;
    }
    // Every entry is still in use: the caller gets no address and the map stays unchanged.
    if (!evicted) return std::nullopt;
  }
  Addr addr = Addr::generate();
  while (m.addrs.contains(addr)) addr = Addr::generate();
  std::uint64_t order = m.next_order++;
  m.addrs.emplace(addr, std::make_pair(key, order));
  m.lookup.emplace(key, addr);
  m.by_age.emplace(order, addr);
  log::trace(kTarget, "generated new addr", {{"addr", addr.ip().to_string()}, {"key", key_text(key)}});
  return addr;
}

template class AddrMap<EndpointId, EndpointIdMappedAddr>;
template class AddrMap<RelayKey, RelayMappedAddr>;

}  // namespace yw::peer
