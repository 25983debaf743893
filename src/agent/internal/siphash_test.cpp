/*
 * Checks the hash against fixed outputs, three with 2 and 4 rounds and one with 1 and 3.
 */
#include "agent/internal/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace yw::agent::siphash {
namespace {

// Reference vectors with the key 00..0f and the message 00..n-1.
TEST(SipHash, MatchesReferenceVectors) {
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  auto message = [](std::size_t n) {
    std::string m;
    for (std::size_t i = 0; i < n; ++i) m += static_cast<char>(i);
    return m;
  };
  // Lengths 0, 1 and 15 reach an empty tail, a one-byte tail, and a whole block followed by a full
  // seven-byte tail.
  EXPECT_EQ(hash(message(0), k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(hash(message(1), k0, k1, 2, 4), 0x74f839c593dc67fdULL);
  EXPECT_EQ(hash(message(15), k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(hash13(message(0), k0, k1), 0xabac0158050fc4dcULL);
}

}  // namespace
}  // namespace yw::agent::siphash
