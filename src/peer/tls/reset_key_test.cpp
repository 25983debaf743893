/*
 * Checks the tag against a direct keyed BLAKE3 call, then that altered, shortened or foreign-key
 * input is refused.
 */
#include "peer/tls/reset_key.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "peer/tls/blake3.hpp"

namespace yw::peer {
namespace {

TEST(ResetKeyTest, TagIsTheKeyedHashAndVerifyNeedsEveryByte) {
  std::array<std::uint8_t, 32> key;
  key.fill(0x42);
  ResetKey rk(key);
  const std::array<std::uint8_t, 5> data = {1, 2, 3, 4, 5};
  std::array<std::uint8_t, 32> tag;
  rk.compute(data, tag);
  EXPECT_EQ(tag, Blake3::keyed(key).update(data).finalize());
  EXPECT_TRUE(rk.verify(data, tag));
  // One flipped bit in the first, a middle and the last byte shows that the comparison covers the
  // whole tag.
  for (std::size_t i : {0u, 17u, 31u}) {
    auto bad = tag;
    bad[i] ^= 1;
    EXPECT_FALSE(rk.verify(data, bad)) << i;
  }
  EXPECT_FALSE(rk.verify(data, std::span(tag).first(31)));
  EXPECT_FALSE(ResetKey::generate().verify(data, tag));
  std::array<std::uint8_t, 16> short_out;
  EXPECT_THROW(rk.compute(data, short_out), InvariantError);
}

}  // namespace
}  // namespace yw::peer
