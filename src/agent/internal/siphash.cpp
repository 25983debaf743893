/*
 * Mixes the key into four 64-bit words, folds the message in eight bytes at a time, then runs the
 * closing rounds and xors the words into one.
 */
#include "agent/internal/siphash.hpp"

#include <bit>
#include <cstring>

namespace yw::agent::siphash {
namespace {

// Starts at the highest byte so that p[0] ends up lowest: bytes 01 02 and six zeros give 0x0201 on
// a host of either byte order.
std::uint64_t read_le(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t hash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) round();
    v0 ^= m;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) compress(read_le(bytes + i));
  // This block is compressed even when no bytes are left over. At most seven are, so last[7] is
  // free for the length modulo 256: 15 bytes make one whole block, then seven bytes with 0x0F on
  // top.
  unsigned char last[8] = {};
  std::memcpy(last, bytes + whole, data.size() - whole);
  last[7] = static_cast<unsigned char>(data.size() & 0xFF);
  compress(read_le(last));
  v2 ^= 0xFF;
  for (int i = 0; i < d_rounds; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace yw::agent::siphash
