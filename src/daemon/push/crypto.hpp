// crypto.hpp: the cryptography of pushes. Content is sealed with ChaCha20-Poly1305 under the
// phone's content key (first form) or a key derived from it with the kind, computer and a
// per-phone counter bound in the associated data (second form); collapse ids are HMACs so the
// gateway cannot read them; gateway requests are signed with the computer's Ed25519 push key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/enums.hpp"

namespace yw::daemon::push {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

// The associated data of first-form seals.
inline constexpr std::string_view kV1Aad = "mxxkeqbosx-hrka-u6";

// What travels beside a second-form seal, bound into its associated data.
struct SealV2 {
  std::string kind{};
  std::string computer_id{};
  std::uint64_t counter = 0;
  friend bool operator==(const SealV2&, const SealV2&) = default;
};

// Nonce, ciphertext, 16-byte tag.
Bytes seal(const Key32& key, const Nonce12& nonce, std::span<const std::uint8_t> aad, std::string_view plaintext);
Bytes seal_v1(const Key32& content_key, std::string_view plaintext);
Bytes seal_v2(const Key32& content_key, const SealV2& clear, const Nonce12& nonce, std::string_view plaintext);
Bytes seal_v2(const Key32& content_key, const SealV2& clear, std::string_view plaintext);
Bytes v2_aad(const SealV2& clear);
Key32 v2_seal_key(const Key32& content_key);

// 22 characters of URL-safe base64 of HMAC-SHA256(key, input).
std::string collapse_id(const Key32& key, std::string_view input);
std::string collapse_id_v2(const Key32& content_key, std::string_view input);
// First form: short inputs pass unchanged unless the phone asked for hashed ids.
std::string collapse_id_v1(const Key32& content_key, std::string_view input, bool collapse_hmac);

// The first 8 bytes of SHA-256 of the content key, as 16 hex digits.
std::string key_id(const Key32& content_key);

// What a phone signs to register for push with this computer's push key.
Bytes register_message(const Key32& sender_public_key, std::string_view apns_token, protocol::PushEnv env,
                       std::string_view topic, std::uint64_t ts);

// The six lines a gateway request signature covers.
std::string request_signing_text(std::string_view method, std::string_view path, std::uint64_t ts,
                                 std::string_view nonce, std::string_view body);

// The computer's Ed25519 push key pair; the seed is secret and never leaves this object.
class SigningKey final {
 public:
  explicit SigningKey(const Key32& seed);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const Key32& public_key() const { return public_; }
  std::array<std::uint8_t, 64> sign(std::string_view message) const;

 private:
  struct Pkey;
  std::unique_ptr<Pkey> key_;
  Key32 public_{};
};

}  // namespace yw::daemon::push
