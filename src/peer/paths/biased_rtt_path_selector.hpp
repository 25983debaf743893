// biased_rtt_path_selector.hpp: which of a remote's measured paths carries its traffic. Paths
// are ranked by their round trip plus a bias per kind of transport, and by a two-level type
// that lets every direct path win over every relay path; the current path is left only for
// one at least 5 ms better, so the choice does not flap between paths of nearly equal quality.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "peer/paths/mapped_addrs.hpp"

namespace yw::peer {

enum class TransportKind : std::uint8_t { kIpV4, kIpV6, kRelay, kCustom };
enum class TransportType : std::uint8_t { kPrimary = 0, kBackup = 1 };

struct TransportBias {
  __int128 rtt_bias = 0;  // nanoseconds added to the measured round trip
  TransportType transport_type = TransportType::kPrimary;
};

// A path the selector may choose, with its round trip when it has one.
struct PathCandidate {
  transports::Addr addr;
  std::optional<std::chrono::nanoseconds> rtt;
};

class PathSelector {
 public:
  virtual ~PathSelector() = default;
  virtual std::string debug() const = 0;
  // The path to switch to; none to stay on `current`.
  virtual std::optional<transports::Addr> select(std::span<const PathCandidate> paths,
                                                 const std::optional<transports::Addr>& current) const = 0;
};

class BiasedRttPathSelector final : public PathSelector {
 public:
  static constexpr std::chrono::nanoseconds kSwitchThreshold{5'000'000};
  // The kind and, for a custom transport, its id.
  using Key = std::pair<TransportKind, std::uint64_t>;
  static Key key_of(const transports::Addr& addr);

  explicit BiasedRttPathSelector(std::map<Key, TransportBias> biases);
  // IPv4 0 ns primary, IPv6 -3 ms primary, relays 0 ns backup.
  static std::shared_ptr<const BiasedRttPathSelector> with_defaults();

  std::string debug() const override;
  std::optional<transports::Addr> select(std::span<const PathCandidate> paths,
                                         const std::optional<transports::Addr>& current) const override;

 private:
  TransportBias bias_of(const transports::Addr& addr) const;
  std::shared_ptr<const std::map<Key, TransportBias>> biases_;
};

}  // namespace yw::peer
