// siphash.hpp: SipHash with a chosen number of rounds, for stable keys of message bodies.
#pragma once

#include <cstdint>
#include <string_view>

namespace yw::agent::siphash {

// SipHash-c-d of `data` under the 128-bit key (k0, k1), as a 64-bit value.
std::uint64_t hash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

inline std::uint64_t hash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  return hash(data, k0, k1, 1, 3);
}

}  // namespace yw::agent::siphash
