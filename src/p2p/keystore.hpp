// keystore.hpp: the computer's long-lived keys, loaded at start-up: the peer identity (its
// public half is the computer's endpoint id) kept in the setting "p2p.secret_key" as 64 hex
// digits, and the shared step that refuses to make a new key when an installation moved the
// key into a keychain this build cannot read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace yw::store {
class Store;
}  // namespace yw::store

namespace yw::peer {
class SecretKey;
}  // namespace yw::peer

namespace yw::p2p {

inline constexpr std::string_view kSecretKeySetting = "p2p.secret_key";

namespace keystore {

using KeyBytes = std::array<std::uint8_t, 32>;

// How a missing key is made.
enum class KeyKind { kPlain, kPeerIdentity };

// 64 hex digits of either case, Unicode white space around them allowed.
std::optional<KeyBytes> parse_hex_key(std::string_view text);

// The caller's stored key as it is; else a new key of `kind`, unless the key's
// "keychain.moved:" marker is set. The caller stores a new key itself.
Result<KeyBytes> load_or_create(const store::Store& store, std::string_view name, const std::optional<KeyBytes>& stored,
                                KeyKind kind);

}  // namespace keystore

// The computer's peer identity, created and stored on the first start of a data folder.
Result<peer::SecretKey> load_secret_key(const store::Store& store);

}  // namespace yw::p2p
