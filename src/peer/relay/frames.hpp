// frames.hpp: the relay protocol's frames, byte for byte as the relay servers speak them: one
// frame per binary WebSocket message, a QUIC varint type, then the body.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "peer/relay/errors.hpp"
#include "peer/tls/identity.hpp"

namespace yw::peer::relay {

inline constexpr std::size_t kMaxFrameSize = 65'536;
inline constexpr std::string_view kProtocolV1 = "dare-relay-v1";
inline constexpr std::string_view kProtocolV2 = "dare-relay-v2";
inline constexpr std::string_view kSubprotocols = "dare-relay-v2, dare-relay-v1";
inline constexpr std::string_view kKeyExportLabel = "dare-relay handshake v1";
inline constexpr std::string_view kChallengeContext = "dare-relay handshake v1 challenge signature";
inline constexpr std::string_view kClientAuthHeader = "x-dare-relay-client-auth-v1";

enum class ProtocolVersion { kV1, kV2 };

enum class FrameType : std::uint32_t {
  kServerChallenge = 0, kClientAuth = 1, kServerConfirmsAuth = 2, kServerDeniesAuth = 3,
  kClientToRelayDatagram = 4, kClientToRelayDatagramBatch = 5, kRelayToClientDatagram = 6,
  kRelayToClientDatagramBatch = 7, kEndpointGone = 8, kPing = 9, kPong = 10, kHealth = 11,
  kRestarting = 12, kStatus = 13,
};

// Bytes shared with the message they came in: slices never copy.
class Bytes final {
 public:
  Bytes() = default;
  explicit Bytes(std::string owned);
  Bytes(std::shared_ptr<const std::string> whole, std::size_t offset, std::size_t length);
  std::string_view view() const { return whole_ ? std::string_view(*whole_).substr(offset_, length_) : std::string_view(); }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  Bytes slice(std::size_t offset, std::size_t length) const;
  bool operator==(const Bytes& o) const { return view() == o.view(); }

 private:
  std::shared_ptr<const std::string> whole_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

// One datagram, or equal-sized segments laid end to end (the last may be shorter).
struct Datagrams {
  std::optional<std::uint8_t> ecn;  // the two ECN bits
  std::optional<std::uint16_t> segment_size;
  Bytes contents;
  bool operator==(const Datagrams&) const = default;
};

using PingData = std::array<std::uint8_t, 8>;

// What the client writes.
struct SendDatagrams {
  EndpointId dst;
  Datagrams datagrams;
};
struct Ping { PingData data; };
struct Pong { PingData data; };
using ClientToRelayMsg = std::variant<SendDatagrams, Ping, Pong>;

enum class HealthCode : std::uint8_t { kHealthy = 0, kSameEndpointIdConnected = 1, kRateLimited = 2 };
struct HealthStatus {
  std::uint8_t code = 0;
  std::string text() const;
  bool operator==(const HealthStatus&) const = default;
};

// What the relay sends after the handshake.
struct RecvDatagrams {
  EndpointId src;
  Datagrams datagrams;
};
struct EndpointGone { EndpointId id; };
struct Restarting {
  std::chrono::milliseconds reconnect_in;
  std::chrono::milliseconds try_for;
};
struct Health { std::string problem; };
using RelayToClientMsg = std::variant<RecvDatagrams, EndpointGone, HealthStatus, Restarting, Ping, Pong, Health>;

// A frame type, or the error of an unreadable one; `consumed` gets the varint's length.
std::expected<std::uint32_t, ProtocolError> read_frame_type(std::string_view message, std::size_t& consumed);
void write_varint(std::string& out, std::uint64_t value);

// One frame for one message; nothing is built for a refused message.
std::expected<std::string, RelaySendError> encode(const ClientToRelayMsg& message);
// One received binary message as the client reads it after the handshake.
std::expected<RelayToClientMsg, ProtocolError> decode(std::shared_ptr<const std::string> message, ProtocolVersion version);

// The handshake's frames.
struct ClientAuthBody {
  EndpointId public_key;
  std::array<std::uint8_t, 64> signature;
};
std::string encode_client_auth(const ClientAuthBody& auth);
std::string challenge_message(std::span<const std::uint8_t, 16> challenge);  // what the client signs
// The key-export header's 113 bytes, as unpadded base64url: 151 characters.
std::string key_material_header(const SecretKey& key, std::span<const std::uint8_t, 32> exported);
struct KeyMaterialAuth {
  EndpointId public_key;
  std::array<std::uint8_t, 64> signature;
  std::array<std::uint8_t, 16> suffix;
};
std::optional<KeyMaterialAuth> parse_key_material_header(std::string_view value);
// LEB128 length and UTF-8 text.
std::string encode_denied_reason(std::string_view reason);
std::optional<std::string> decode_denied_reason(std::string_view body);

// Splits an outgoing batch so that every frame fits: cut at whole segments only.
std::vector<Datagrams> split_for_frames(const Datagrams& datagrams);

// The receive side's cut of a received batch into one receive buffer of `buffer_len` bytes.
struct Cut {
  Bytes piece;            // empty: not one segment fits; the item is dropped
  std::size_t stride = 0;
  bool keep_rest = false;  // the rest stays pending
};
Cut cut_received(Datagrams& pending, std::size_t buffer_len);

}  // namespace yw::peer::relay
