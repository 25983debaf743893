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

// Each test marks the high bit of a special byte of the eight in `w`; a borrow can only mark
// bytes above a true match, so the lowest mark is exact.
inline std::uint64_t special_bytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t q = w ^ (kOnes * '"');
  std::uint64_t b = w ^ (kOnes * '\\');
  return (w | ((w - kOnes * 0x20) & ~w) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHigh;
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint64_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The first special byte in [p, end), or end. Every load stays inside the range and reads
// the text itself: a short string is tested with two overlapping loads of its first and
// last bytes, not through a copy (a wide load of bytes just stored stalls the processor).
inline const char* find_special(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little);
  const auto n = static_cast<std::size_t>(end - p);
  if (n >= 16) {
#if defined(__SSE2__)
    // Two blocks a round: long strings (texts, encoded images) take one test per 32 bytes.
    while (end - p >= 32) {
      const unsigned mask = special_mask(p) | special_mask(p + 16) << 16;
      if (mask != 0) return p + std::countr_zero(mask);
      p += 32;
    }
    if (end - p >= 16) {
      if (unsigned mask = special_mask(p)) return p + std::countr_zero(mask);
      p += 16;
    }
    if (p == end) return end;
    // The rest from the last 16 bytes, less those already tested.
    const char* last = end - 16;
    unsigned mask = special_mask(last) >> (p - last);
    return mask != 0 ? p + std::countr_zero(mask) : end;
#else
    while (end - p >= 8) {
      if (std::uint64_t hit = special_bytes(load8(p))) return p + std::countr_zero(hit) / 8;
      p += 8;
    }
    if (p == end) return end;
    const char* last = end - 8;
    std::uint64_t hit = special_bytes(load8(last)) >> (8 * (p - last));
    return hit != 0 ? p + std::countr_zero(hit) / 8 : end;
#endif
  }
  if (n >= 8) {
    if (std::uint64_t hit = special_bytes(load8(p))) return p + std::countr_zero(hit) / 8;
    if (std::uint64_t hit = special_bytes(load8(end - 8))) return end - 8 + std::countr_zero(hit) / 8;
    return end;
  }
  if (n >= 4) {
    // The first four bytes in the low half, the last four in the high half.
    std::uint64_t hit = special_bytes(load4(p) | (load4(end - 4) << 32));
    if (hit == 0) return end;
    auto at = static_cast<std::size_t>(std::countr_zero(hit) / 8);
    return at < 4 ? p + at : end - 8 + at;
  }
  while (p != end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace yw::json::internal
