// scan.hpp: the string scan shared by the reader and the writer. Both stop at the same bytes:
// a quote, a backslash, a control character or the first byte of a non-ASCII character;
// everything between is copied or passed over in one piece.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace yw::json::internal {

inline bool is_special(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }

#if defined(__SSE2__)
// One bit per byte of the 16 at `p` that is special.
inline unsigned special_mask(const char* p) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed compare: bytes from 0x80 up are negative, so one compare finds them and the
  // control characters.
  __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                             _mm_cmplt_epi8(b, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first special byte in [p, end), or end.
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (unsigned mask = special_mask(p)) return p + std::countr_zero(mask);
    p += 16;
  }
  if (p == end) return end;
  // The short rest (most keys are one) in one step too, from a copy: never read past `end`.
  char rest[16] = {};
  auto n = static_cast<std::size_t>(end - p);
  // Two overlapping fixed-size copies instead of one of variable length.
  if (n >= 8) {
    std::memcpy(rest, p, 8);
    std::memcpy(rest + n - 8, end - 8, 8);
  } else if (n >= 4) {
    std::memcpy(rest, p, 4);
    std::memcpy(rest + n - 4, end - 4, 4);
  } else {
    rest[0] = p[0];
    rest[n / 2] = p[n / 2];
    rest[n - 1] = p[n - 1];
  }
  unsigned mask = special_mask(rest) & ((1u << n) - 1);
  return mask != 0 ? p + std::countr_zero(mask) : end;
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Each test marks the high bit of a matching byte; a borrow can only mark bytes above a
    // true match, so the lowest mark is exact.
    std::uint64_t q = w ^ (kOnes * '"');
    std::uint64_t b = w ^ (kOnes * '\\');
    std::uint64_t hit = (w | ((w - kOnes * 0x20) & ~w) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
    if (hit != 0) return p + std::countr_zero(hit) / 8;
    p += 8;
  }
  while (p != end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
#endif
}

}  // namespace yw::json::internal
