// identity.hpp: the endpoint's Ed25519 identity (the public key is the endpoint id), its
// raw-public-key certificate, and the TLS server name made from an id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace yw::peer {

class PublicKey final {
 public:
  static constexpr std::size_t kLen = 32;
  // Refuses bytes that do not decode to a point of the curve, and the points of small order.
  static std::optional<PublicKey> from_bytes(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, kLen>& bytes() const { return bytes_; }
  std::string to_string() const;  // 64 lower-case hexadecimal characters
  std::string fmt_short() const;  // the first 5 bytes: 10 characters, for log fields

  bool operator==(const PublicKey&) const = default;
  auto operator<=>(const PublicKey&) const = default;

 private:
  explicit PublicKey(const std::array<std::uint8_t, kLen>& bytes) : bytes_(bytes) {}
  friend class SecretKey;
  std::array<std::uint8_t, kLen> bytes_;
};

using EndpointId = PublicKey;

// Whether 32 bytes decode to a point of Ed25519's curve (RFC 8032 decoding).
bool is_decodable_point(std::span<const std::uint8_t, 32> bytes);
// Whether a decodable point is one of the eight of small order (libsodium's arithmetic).
bool is_small_order_point(std::span<const std::uint8_t, 32> bytes);

class SecretKey final {
 public:
  static SecretKey generate();  // from the operating system's secure random source
  static SecretKey from_seed(std::span<const std::uint8_t, 32> seed);

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();  // the secret bytes are zeroed

  const PublicKey& public_key() const { return public_; }
  std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(keypair_.data(), 32); }
  // libsodium's 64-byte signing key: seed then public key.
  std::span<const std::uint8_t, 64> sodium_secret() const { return keypair_; }
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
  void wipe();
  std::string debug() const { return "SecretKey(..)"; }

 private:
  SecretKey() : public_(std::array<std::uint8_t, 32>{}) {}
  std::array<std::uint8_t, 64> keypair_{};
  PublicKey public_;
};

// The DER SubjectPublicKeyInfo of an Ed25519 key: 12 fixed bytes and the 32 key bytes.
inline constexpr std::array<std::uint8_t, 12> kRawKeyCertPrefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                                   0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
std::array<std::uint8_t, 44> raw_public_key_cert(const PublicKey& key);
std::array<std::uint8_t, 44> raw_public_key_cert(std::span<const std::uint8_t, 32> key_bytes);
// The key inside a raw-public-key certificate: exactly 44 bytes, the prefix, a valid point.
std::optional<PublicKey> public_key_from_cert(std::span<const std::uint8_t> cert);

namespace tls {
// The id in lower-case base32hex without padding, then ".dare.invalid": 65 characters.
std::string server_name(const EndpointId& id);
std::string server_name(std::span<const std::uint8_t, 32> id_bytes);
std::optional<EndpointId> parse_server_name(std::string_view name);
// The client session store's size in servers for a maximum number of tickets, 8 per server.
std::size_t session_store_servers(std::size_t max_tickets);
}  // namespace tls

}  // namespace yw::peer
