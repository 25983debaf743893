// random.hpp: bytes from the operating system's cryptographic random source, for ids,
// codes and tokens.
#pragma once

#include <cstdint>
#include <span>

namespace yw {

// Fills `out` from getrandom(2). The kernel source does not fail once it is seeded, so a
// failure here is a broken system and throws.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace yw
