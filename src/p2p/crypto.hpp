// crypto.hpp: the signature checks and the digest the phone link needs: strict Ed25519
// (libsodium refuses small-order and non-canonical points and scalars), P-256 ECDSA with
// SHA-256 over a fixed 64-byte r||s signature (OpenSSL 3, the point checked on the curve),
// and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace yw::p2p {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// `public_key` is an uncompressed point: 0x04, X, Y.
bool verify_p256(std::span<const std::uint8_t, 65> public_key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t, 64> signature);

}  // namespace yw::p2p
