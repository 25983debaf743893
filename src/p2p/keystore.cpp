/*
 * Turns the stored peer key into a usable secret, or makes and saves one when there is none.
 * load_secret_key reads the setting, parse_hex_key decodes it, and load_or_create then picks the
 * stored key, a refusal or a new key. Saving is left to load_secret_key, which returns a new key
 * after the write has succeeded and not before.
 */
#include "p2p/keystore.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "peer/tls/identity.hpp"
#include "store/store.hpp"

namespace yw::p2p {

namespace keystore {

std::optional<KeyBytes> parse_hex_key(std::string_view text) {
  std::string_view digits = text::trim(text);
  // The length counts bytes, not characters: 62 digits and a two-byte "é" also make 64, and the
  // ASCII test turns them away.
  if (digits.size() != 64 || !std::ranges::all_of(digits, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::nullopt;
  auto bytes = encoding::hex_decode(digits);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  KeyBytes key;
  std::ranges::copy(*bytes, key.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

Result<KeyBytes> load_or_create(const store::Store& store, std::string_view name, const std::optional<KeyBytes>& stored,
                                KeyKind kind) {
  // The marker is read first, so a failing read is an error even with a stored key at hand.
  // Otherwise the stored key wins, and the marker counts by being present, whatever its value.
  auto moved = store.get_setting("keychain.moved:" + std::string(name));
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (stored) return *stored;
  if (*moved)
    return fail("this computer's " + std::string(name) +
                " key is in the login Keychain, which this build cannot read; start the signed Yarro Wells app");
  KeyBytes key;
  if (kind == KeyKind::kPeerIdentity) {
    peer::SecretKey made = peer::SecretKey::generate();
    std::ranges::copy(made.seed(), key.begin());
  } else {
    random_bytes(key);
  }
  return key;
}

}  // namespace keystore

Result<peer::SecretKey> load_secret_key(const store::Store& store) {
  auto setting = store.get_setting(kSecretKeySetting);
  if (!setting) return std::unexpected(std::move(setting.error()));
  std::optional<keystore::KeyBytes> stored;
  if (*setting) {
    stored = keystore::parse_hex_key(**setting);
    // Malformed text is an error and not a missing key: making a new one here would silently
    // change the computer's endpoint id.
    if (!stored) return fail("stored P2P key is corrupted");
  }
  auto key = keystore::load_or_create(store, kSecretKeySetting, stored, keystore::KeyKind::kPeerIdentity);
  if (!key) return std::unexpected(std::move(key.error()));
  // A stored key is never rewritten, whatever case or spacing it was written in.
  if (!stored || *stored != *key) {
    std::string hex = encoding::hex_encode(*key);
    auto written = store.set_setting(kSecretKeySetting, hex);
    sodium_memzero(hex.data(), hex.size());
    if (!written) {
      sodium_memzero(key->data(), key->size());
      return std::unexpected(std::move(written.error()));
    }
  }
  peer::SecretKey secret = peer::SecretKey::from_seed(*key);
  sodium_memzero(key->data(), key->size());
  if (stored) sodium_memzero(stored->data(), stored->size());
  return secret;
}

}  // namespace yw::p2p
