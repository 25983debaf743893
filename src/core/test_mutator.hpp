// test_mutator.hpp: deterministic mutation of byte inputs for the fuzz runs over the readers
// that take a peer's bytes. YW_FUZZ_ITERATIONS sets the number of inputs per reader (a few
// thousand by default).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <vector>

namespace yw::testing {

// Makes damaged variants of valid inputs. Every choice comes from the one generator, so the same
// seed and the same calls in the same order give the same bytes again.
class Mutator {
 public:
  using Bytes = std::vector<std::uint8_t>;
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Works on its own copy and stacks one to four edits, each applied to the result of the one
  // before. `seeds` must not be empty, since a splice picks from it.
  Bytes mutate(Bytes in, const std::vector<Bytes>& seeds) {
    const int steps = 1 + static_cast<int>(below(4));
    for (int i = 0; i < steps; ++i) step(in, seeds);
    return in;
  }

 private:
  // A number from 0 to n - 1; an n of 0 gives 0 instead of dividing by zero.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  void step(Bytes& b, const std::vector<Bytes>& seeds) {
    static constexpr std::uint8_t kInteresting[] = {0,   1,    0x7F, 0x80, 0xFF, '{', '}', '[', ']', '"',
                                                    '\\', ':', ',',  '-',  '.',  'e', '0', '9', ' ', 0xC3};
    // May equal the size, so an insertion can also land at the very end.
    const std::size_t at = below(b.size() + 1);
    switch (below(8)) {
      case 0:
        if (!b.empty()) b[below(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!b.empty()) b[below(b.size())] = static_cast<std::uint8_t>(rng_());
        break;
      case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[below(std::size(kInteresting))]); break;
      case 3:
        if (!b.empty()) {
          // Removes one to eight bytes, cut off at the end: with 10 bytes, from 7 and a draw of 5,
          // the last three go.
          const std::size_t from = below(b.size());
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(from),
                  b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), from + 1 + below(8))));
        }
        break;
      case 4:
        if (!b.empty()) {
          const std::size_t from = below(b.size());
          const std::size_t n = std::min(b.size() - from, 1 + below(16));
          // Copied out first, because a vector cannot insert a range of its own elements.
          Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), chunk.begin(), chunk.end());
        }
        break;
      case 5: b.resize(below(b.size() + 1)); break;
      case 6: {
        // Keeps the first `at` bytes and appends the tail of a seed; the tail may be empty, which
        // leaves a plain truncation.
        const Bytes& other = seeds[below(seeds.size())];
        const std::size_t from = below(other.size() + 1);
        b.resize(std::min(b.size(), at));
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:
        if (b.size() >= 4) {  // a length field: a large, small or boundary value
          static constexpr std::uint32_t kLengths[] = {0, 1, 95, 96, 97, 16'384, 16'385, 0x7FFFFFFF, 0xFFFFFFFF};
          const std::uint32_t n = kLengths[below(std::size(kLengths))];
          // The last start drawn is size - 4, so all four bytes fit. They go in high byte first:
          // 16'385 becomes 00 00 40 01.
          const std::size_t p = below(b.size() - 3);
          for (int k = 0; k < 4; ++k) b[p + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
        }
        break;
    }
  }

  std::mt19937_64 rng_;
};

inline std::size_t fuzz_iterations() {
  const char* set = std::getenv("YW_FUZZ_ITERATIONS");
  if (set == nullptr) return 3'000;
  // Text that does not start with a number reads as 0, which means no inputs rather than the
  // default.
  return static_cast<std::size_t>(std::strtoull(set, nullptr, 10));
}

}  // namespace yw::testing
