// sas.hpp: the byte values of the sharing handshake: hex texts, the nonce commitment, the
// session-key certificate, the 12-digit verification number and the resume digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "peer/tls/identity.hpp"

namespace yw::share {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// Hashed or signed as their bytes and one zero byte.
inline constexpr std::string_view kSessionKeyLabel = "yarrowells-share-session-key/1";
inline constexpr std::string_view kSasLabel = "yarrowells-share-sas/1";
inline constexpr std::string_view kResumeLabel = "yarrowells-share-resume/1";
inline constexpr std::string_view kAcceptLabel = "yarrowells-share-accept/1";
inline constexpr std::string_view kLogLabel = "yarrowells-share-log/1";
inline constexpr std::string_view kChainLabel = "yarrowells-share-chain/1";

// One SHA-256 run over labels, length-prefixed fields and raw bytes.
class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  Digest& label(std::string_view label);  // the bytes and one zero byte
  Digest& field(std::span<const std::uint8_t> bytes);  // 32-bit big-endian length, then the bytes
  Digest& field(std::string_view text) { return field(encoding::bytes_of(text)); }
  Digest& raw(std::span<const std::uint8_t> bytes);
  Digest& u32(std::uint32_t v);
  Digest& u64(std::uint64_t v);
  Bytes32 finish();

 private:
  alignas(64) std::array<unsigned char, 128> state_{};
};

// Lower-case, two digits per byte.
std::string encode_hex(std::span<const std::uint8_t> bytes);
// Pairs of digits of either case; an odd length or another character gives nothing.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);
// Exactly 64 digits (32 bytes) / 128 digits (64 bytes).
std::optional<Bytes32> hex32(std::string_view text);
std::optional<Bytes64> hex64(std::string_view text);

// The hex SHA-256 of the raw nonce, no label.
std::string commitment(std::span<const std::uint8_t, 32> nonce);
// Whether `commit` (either case) is the commitment of `nonce`; compares every byte.
bool opens_commitment(std::string_view commit, std::span<const std::uint8_t, 32> nonce);

struct SasInputs {
  std::string_view session_id;
  Bytes32 host_key;
  Bytes32 guest_key;
  Bytes32 host_session_key;
  Bytes32 guest_session_key;
  Bytes32 host_nonce;
  Bytes32 guest_nonce;
};
// 12 decimal digits, leading zeros kept.
std::string sas_number(const SasInputs& in);
// "0000 0123 4567"
std::string group_digits(std::string_view digits);

// side_byte: 1 for the guest's proof, 0 for the host's answer.
Bytes32 resume_digest(std::string_view session_id, std::uint64_t at, std::uint8_t side_byte);

// The computer key's certificate of a session key, as 128 hex digits.
std::string sign_session_key(const peer::SecretKey& computer, std::span<const std::uint8_t, 32> session_key);
bool verify_session_key(std::span<const std::uint8_t, 32> computer_key, std::span<const std::uint8_t, 32> session_key,
                        std::string_view certificate);
// A valid key, 128 hex digits of either case, and a signature of `message` under the key.
bool verify_signature(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                      std::string_view signature);

}  // namespace yw::share
