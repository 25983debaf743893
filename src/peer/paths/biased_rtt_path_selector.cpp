/*
 * Ranks each measured path by a pair of transport type and biased round trip, where the smaller
 * pair wins. An address is reduced to a key, the key finds its bias in a map fixed at
 * construction, and one pass over the candidates keeps the best rank beside that of the current
 * path. Nothing is remembered between calls, so the decision to stay or move rests on the
 * arguments and that map.
 */
#include "peer/paths/biased_rtt_path_selector.hpp"

#include <limits>

#include "core/log.hpp"

namespace yw::peer {

namespace {
// The log filter in delay_test.cpp names this target; with another name here, that test would read
// no round trips.
constexpr std::string_view kSelectorTarget = "yw_peer::socket::biased_rtt_path_selector";

std::string_view kind_name(TransportKind k) {
  switch (k) {
    case TransportKind::kIpV4: return "IpV4";
    case TransportKind::kIpV6: return "IpV6";
    case TransportKind::kRelay: return "Relay";
    case TransportKind::kCustom: return "Custom";
  }
  return "?";
}

// Clamps at the limits, since signed overflow is undefined. Each check moves its limit towards
// zero by b, so the check itself cannot overflow.
__int128 saturating_add(__int128 a, __int128 b) {
  constexpr __int128 kMax = ~(__int128(1) << 127);
  constexpr __int128 kMin = __int128(1) << 127;
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  std::string out;
  while (v != 0) {
    // The remainder takes the sign of v, so -42 gives -2, then -4. Dropping the sign digit by
    // digit avoids negating v, which would overflow for the least value.
    int digit = static_cast<int>(v % 10);
    out.insert(out.begin(), static_cast<char>('0' + (digit < 0 ? -digit : digit)));
    v /= 10;
  }
  return negative ? "-" + out : out;
}
}  // namespace

BiasedRttPathSelector::Key BiasedRttPathSelector::key_of(const transports::Addr& addr) {
  if (auto* ip = std::get_if<transports::IpPath>(&addr))
    return {canonical_addr(ip->remote).ip.is_v4() ? TransportKind::kIpV4 : TransportKind::kIpV6, 0};
  if (std::holds_alternative<transports::RelayPath>(addr)) return {TransportKind::kRelay, 0};
  return {TransportKind::kCustom, std::get<transports::CustomPath>(addr).remote.id};
}

BiasedRttPathSelector::BiasedRttPathSelector(std::map<Key, TransportBias> biases)
    : biases_(std::make_shared<const std::map<Key, TransportBias>>(std::move(biases))) {}

std::shared_ptr<const BiasedRttPathSelector> BiasedRttPathSelector::with_defaults() {
  static const auto shared = std::make_shared<const BiasedRttPathSelector>(std::map<Key, TransportBias>{
      {{TransportKind::kIpV4, 0}, {0, TransportType::kPrimary}},
      {{TransportKind::kIpV6, 0}, {-3'000'000, TransportType::kPrimary}},
      {{TransportKind::kRelay, 0}, {0, TransportType::kBackup}},
  });
  return shared;
}

TransportBias BiasedRttPathSelector::bias_of(const transports::Addr& addr) const {
  auto it = biases_->find(key_of(addr));
  // A kind without an entry counts as primary with no bias, so a custom transport outranks relays
  // by default.
  return it == biases_->end() ? TransportBias{} : it->second;
}

std::string BiasedRttPathSelector::debug() const {
  std::string out = "BiasedRttPathSelector { biases: {";
  bool first = true;
  for (auto& [key, bias] : *biases_) {
    out += first ? " " : ", ";
    first = false;
    out += std::string(kind_name(key.first));
    if (key.first == TransportKind::kCustom) out += "(" + std::to_string(key.second) + ")";
    out += ": TransportBias { rtt_bias: " + int128_text(bias.rtt_bias) +
           ", transport_type: " + (bias.transport_type == TransportType::kPrimary ? "Primary" : "Backup") + " }";
  }
  return out + " } }";
}

std::optional<transports::Addr> BiasedRttPathSelector::select(std::span<const PathCandidate> paths,
                                                              const std::optional<transports::Addr>& current) const {
  log::trace(kSelectorTarget, "dumping path RTTs");
  using Rank = std::pair<TransportType, __int128>;
  std::optional<Rank> best, current_rank;
  const transports::Addr* best_addr = nullptr;
  for (auto& p : paths) {
    if (!p.rtt) continue;
    if (log::enabled(log::Level::kTrace, kSelectorTarget))
      log::trace(kSelectorTarget, "", {{"network_path", transports::to_string(p.addr)}, {"rtt", std::to_string(p.rtt->count()) + "ns"}});
    auto bias = bias_of(p.addr);
    // The type is compared first: a primary path at 80 ms beats a backup at 10 ms. Within a type
    // the bias decides: IPv6 at 12 ms ranks as 9 ms, ahead of IPv4 at 10 ms.
    Rank rank{bias.transport_type, saturating_add(static_cast<__int128>(p.rtt->count()), bias.rtt_bias)};
    if (current && p.addr == *current && (!current_rank || rank < *current_rank)) current_rank = rank;
    // Strictly better only: among equals the first met stays.
    if (!best || rank < *best) {
      best = rank;
      best_addr = &p.addr;
    }
  }
  if (!best) return std::nullopt;
  // No current path, or one without a measurement: there is nothing to compare, so the threshold
  // does not apply.
  if (!current_rank) return *best_addr;
  if (current_rank->first != best->first) return *best_addr;
  // A gap of exactly 5 ms switches: 20 < 15 + 5 is false. When the best path is the current one,
  // this test keeps it.
  if (current_rank->second < saturating_add(best->second, kSwitchThreshold.count())) return std::nullopt;
  return *best_addr;
}

}  // namespace yw::peer
