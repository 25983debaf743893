/*
 * Keys BLAKE3 with a 32-byte secret to compute and check reset tags; `verify` recomputes the tag
 * through `compute`, and the secret is zeroed on destruction.
 */
#include "peer/tls/reset_key.hpp"

#include <sodium.h>

#include <stdexcept>

#include "core/error.hpp"
#include "peer/tls/blake3.hpp"

namespace yw::peer {

ResetKey::ResetKey(std::span<const std::uint8_t, 32> key) { std::copy(key.begin(), key.end(), key_.begin()); }

ResetKey ResetKey::generate() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  std::array<std::uint8_t, 32> key;
  randombytes_buf(key.data(), key.size());
  ResetKey out(key);
  // The constructor copied the bytes, so this stack copy must be wiped too.
  sodium_memzero(key.data(), key.size());
  return out;
}

ResetKey::~ResetKey() { sodium_memzero(key_.data(), key_.size()); }

void ResetKey::compute(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  check(out.size() == output_len(), "reset tag buffer must be 32 bytes");
  Blake3::keyed(key_).update(data).finalize(out);
}

bool ResetKey::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const {
  // A wrong length is an answer, not an error as in `compute`; the comparison below reads 32
  // bytes.
  if (tag.size() != output_len()) return false;
  std::array<std::uint8_t, 32> expected;
  compute(data, expected);
  return sodium_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

}  // namespace yw::peer
