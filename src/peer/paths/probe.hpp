// probe.hpp: the path probes that the path layer sends below QUIC, on every candidate address and
// through relays, to find and measure the paths to a remote. A probe is sealed with
// crypto_box between the two endpoints' keys (Ed25519 converted to X25519), so only the
// remote can have made it; its first byte can start no QUIC v1 packet, so the receive path
// tells the two apart by that byte alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "netmon/ip_addr.hpp"
#include "peer/tls/identity.hpp"

namespace yw::peer::probe {

// Both top bits clear: never a QUIC v1 long or short header (the fixed bit is set in both).
inline constexpr std::uint8_t kMagic = 0x1d;
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kMacLen = 16;
inline constexpr std::size_t kHeaderLen = 1 + 32 + kNonceLen;
inline constexpr std::size_t kMaxCandidates = 8;
// kind, transaction id, round trip, the address seen, the candidates (19 bytes each at most).
inline constexpr std::size_t kMaxBodyLen = 1 + 12 + 4 + 19 + 1 + kMaxCandidates * 19;
inline constexpr std::size_t kMaxPacketLen = kHeaderLen + kMacLen + kMaxBodyLen;

using TxId = std::array<std::uint8_t, 12>;

enum class Kind : std::uint8_t { kPing = 1, kPong = 2 };

struct Body {
  Kind kind = Kind::kPing;
  TxId tx{};
  std::uint32_t rtt_us = 0;                     // the sender's latest round trip on this path; 0: none
  std::optional<netmon::SocketAddr> seen_from;  // pongs: where the ping came from (none over a relay)
  std::vector<netmon::SocketAddr> candidates;   // the sender's direct addresses, at most 8
  bool operator==(const Body&) const = default;
};

inline bool looks_like_probe(std::span<const std::uint8_t> datagram) {
  return !datagram.empty() && datagram[0] == kMagic;
}

// The body in the clear; more than 8 candidates are cut to the first 8.
std::vector<std::uint8_t> encode_body(const Body& body);
// Refuses unknown kinds and families, more than 8 candidates, short input and trailing bytes.
std::expected<Body, std::string> decode_body(std::span<const std::uint8_t> bytes);
// The sender's id from a packet's header; none for anything that is not a whole header with a
// valid key.
std::optional<EndpointId> sender_of(std::span<const std::uint8_t> packet);
TxId random_tx();

// Our key in X25519 form and the shared keys of the latest 64 remotes, so a probe costs one
// key agreement per remote, not one per packet. Safe for several threads.
class Sealer final {
 public:
  static constexpr std::size_t kKeysKept = 64;
  explicit Sealer(const SecretKey& ours);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  const EndpointId& id() const { return id_; }
  // None when `to` has no X25519 form.
  std::optional<std::vector<std::uint8_t>> seal(const EndpointId& to, const Body& body);
  // The sender and the body of a packet sealed to us.
  std::expected<std::pair<EndpointId, Body>, std::string> open(std::span<const std::uint8_t> packet);
  // The body of a packet whose sender the caller has already read with `sender_of`: the key
  // in the header is decoded once.
  std::expected<Body, std::string> open_from(const EndpointId& from, std::span<const std::uint8_t> packet);

 private:
  std::optional<std::array<std::uint8_t, 32>> shared_key(const EndpointId& remote);
  EndpointId id_;
  std::array<std::uint8_t, 32> x25519_secret_{};
  std::mutex lock_;
  std::list<std::pair<EndpointId, std::array<std::uint8_t, 32>>> keys_;  // newest first
};

// The transaction ids of the latest pings taken from one remote: a repeated one is a replay.
class ReplayWindow final {
 public:
  static constexpr std::size_t kSize = 256;
  // True when `tx` is new (and is now remembered).
  bool accept(const TxId& tx);

 private:
  std::deque<TxId> order_;
  std::set<TxId> seen_;
};

}  // namespace yw::peer::probe
