/*
 * Folds the data into a 64-bit hash and appends its low half to the label.
 */
#include "agent/hashed_label.hpp"

#include <cstdint>
#include <cstdio>

namespace yw::agent {

std::string hashed_label(std::string_view label, std::string_view data) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Unsigned, so bytes from 0x80 up do not sign-extend into the hash.
  for (unsigned char byte : data) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(hash & 0xffffffffU));
  return std::string(label) + "-" + digits;
}

}  // namespace yw::agent
