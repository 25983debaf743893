#include "daemon/screen/video.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace yw::daemon::screen {

namespace {

constexpr std::uint32_t kLeastWidth = 320;
constexpr std::uint32_t kMostWidth = 3840;
constexpr std::uint32_t kLeastFps = 5;
constexpr std::uint32_t kMostFps = 60;
constexpr std::uint32_t kLeastBitrate = 600'000;
// The encoder's largest picture.
constexpr std::uint32_t kEncoderLong = 3840;
constexpr std::uint32_t kEncoderShort = 2160;

void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Twice the half of `v`, rounded half away from zero, saturated to 32 bits.
std::uint32_t even(double v) {
  const double half = std::round(v / 2);
  const double limited = std::clamp(half, 0.0, 4'294'967'295.0);
  const std::uint64_t doubled = 2 * static_cast<std::uint64_t>(limited);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, 4'294'967'294ull));
}

}  // namespace

Bytes encode_video_message(const VideoMessage& message) {
  Bytes out;
  if (const auto* config = std::get_if<ConfigMessage>(&message)) {
    out.reserve(9 + config->sps.size() + config->pps.size());
    out.push_back(0x01);
    put16(out, config->width);
    put16(out, config->height);
    put16(out, config->sps.size());
    out.insert(out.end(), config->sps.begin(), config->sps.end());
    put16(out, config->pps.size());
    out.insert(out.end(), config->pps.begin(), config->pps.end());
    return out;
  }
  const auto& frame = std::get<FrameMessage>(message);
  out.reserve(2 + frame.data.size());
  out.push_back(0x02);
  out.push_back(frame.keyframe ? 1 : 0);
  out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

StreamParameters stream_parameters(std::uint32_t display, std::uint32_t max_width, std::uint32_t fps) {
  StreamParameters p;
  p.display = display == 0 ? 1 : display;
  p.width_limit = std::clamp(max_width, kLeastWidth, kMostWidth);
  p.fps = std::clamp(fps, kLeastFps, kMostFps);
  p.bitrate = std::max(max_width < 1600 ? 2'500'000u : 4'000'000u, kLeastBitrate);
  return p;
}

VideoSize video_size(const platform::Display& display, std::uint32_t width_limit) {
  const double w = double(std::int64_t(display.right) - display.left);
  const double h = double(std::int64_t(display.bottom) - display.top);
  auto fit = [](double w, double h, double scale) {
    VideoSize out{even(w * scale), even(h * scale)};
    if (out.width < 4) out.width = 2;
    if (out.height < 4) out.height = 2;
    return out;
  };
  const double scale = std::min(double(width_limit) / std::max(w, 1.0), 1.0);
  VideoSize size = fit(w, h, scale);
  // A tall 16:10 picture at 3840 wide passes the width limit but not the encoder's.
  const bool portrait = size.height > size.width;
  const double most_w = portrait ? kEncoderShort : kEncoderLong, most_h = portrait ? kEncoderLong : kEncoderShort;
  if (size.width > most_w || size.height > most_h) {
    const double shrink = std::min(most_w / std::max(w, 1.0), most_h / std::max(h, 1.0));
    size = fit(w, h, shrink);
    // Rounding may land one step over.
    if (size.width > most_w) size.width = static_cast<std::uint32_t>(most_w);
    if (size.height > most_h) size.height = static_cast<std::uint32_t>(most_h);
  }
  return size;
}

std::uint64_t picture_hash(std::span<const std::uint8_t> pixels) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const std::size_t words = pixels.size() / 8;
  for (std::size_t i = 0; i < words; i += 7) {
    std::uint64_t word = 0;
    std::memcpy(&word, pixels.data() + i * 8, 8);  // little-endian hosts only, as the X pixels are
    h = (h ^ word) * 0x100000001b3ull;
  }
  return h;
}

namespace {

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);  // BGRA in a little-endian word: B in the low byte
  return word;
}

inline std::uint8_t luma(std::uint32_t bgra) {
  const int b = bgra & 0xff, g = (bgra >> 8) & 0xff, r = (bgra >> 16) & 0xff;
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
}

void luma_row(const std::uint8_t* __restrict row, std::uint8_t* __restrict out, std::uint32_t from,
              std::uint32_t width) {
  for (std::uint32_t x = from; x < width; ++x) out[x] = luma(load32(row + std::size_t(x) * 4));
}

// Two rows from pixel `from` (even) on: their luma and the chroma of their blocks.
void rows_plain(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1, std::uint8_t* __restrict y0,
                std::uint8_t* __restrict y1, std::uint8_t* __restrict u, std::uint8_t* __restrict v, std::uint32_t from,
                std::uint32_t width) {
  luma_row(row0, y0, from, width);
  luma_row(row1, y1, from, width);
  for (std::uint32_t x = from / 2; x < width / 2; ++x) {
    const std::size_t at = std::size_t(x) * 8;
    const std::uint32_t p0 = load32(row0 + at), p1 = load32(row0 + at + 4), p2 = load32(row1 + at),
                        p3 = load32(row1 + at + 4);
    // Blue and red side by side in 16-bit halves (four bytes sum to at most 1020), green apart.
    constexpr std::uint32_t kLow = 0x00ff00ff;
    const std::uint32_t br = (p0 & kLow) + (p1 & kLow) + (p2 & kLow) + (p3 & kLow);
    const std::uint32_t ga = ((p0 >> 8) & kLow) + ((p1 >> 8) & kLow) + ((p2 >> 8) & kLow) + ((p3 >> 8) & kLow);
    // A block's chroma is that of the mean of its four pixels, rounded.
    const int b = static_cast<int>(((br & 0xffff) + 2) >> 2);
    const int r = static_cast<int>(((br >> 16) + 2) >> 2);
    const int g = static_cast<int>(((ga & 0xffff) + 2) >> 2);
    // Arithmetic shifts round towards minus infinity, as the conversion wants.
    u[x] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b) >> 8) + 128);
    v[x] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
  }
}

#if defined(__SSE2__)

// Blue, green and red of 8 pixels, one per 16-bit lane.
struct Channels {
  __m128i b, g, r;
};

inline Channels channels(const std::uint8_t* p) {
  const __m128i low = _mm_set1_epi32(0xff);
  const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  return {_mm_packs_epi32(_mm_and_si128(q0, low), _mm_and_si128(q1, low)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(q0, 8), low), _mm_and_si128(_mm_srli_epi32(q1, 8), low)),
          _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(q0, 16), low), _mm_and_si128(_mm_srli_epi32(q1, 16), low))};
}

// 66 R + 129 G + 25 B is at most 56,100: exact in unsigned 16-bit lanes.
inline __m128i luma8(const Channels& c) {
  const __m128i r = _mm_mullo_epi16(c.r, _mm_set1_epi16(66)), g = _mm_mullo_epi16(c.g, _mm_set1_epi16(129)),
                b = _mm_mullo_epi16(c.b, _mm_set1_epi16(25));
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(r, g), b);
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// The rounded means of one channel over the 2×2 blocks of 16 pixels in two rows, 8 lanes.
inline __m128i block_means(__m128i top0, __m128i bottom0, __m128i top1, __m128i bottom1) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i sums = _mm_packs_epi32(_mm_madd_epi16(_mm_add_epi16(top0, bottom0), ones),
                                       _mm_madd_epi16(_mm_add_epi16(top1, bottom1), ones));
  return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2);
}

// Each product and partial sum stays within ±28,560: exact in signed 16-bit lanes, and the
// arithmetic shift rounds towards minus infinity as the scalar form does.
inline __m128i chroma8(__m128i r, __m128i g, __m128i b, short cr, short cg, short cb) {
  const __m128i sum = _mm_add_epi16(
      _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)), _mm_mullo_epi16(g, _mm_set1_epi16(cg))),
      _mm_mullo_epi16(b, _mm_set1_epi16(cb)));
  return _mm_add_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(128));
}

// 16 pixels of two rows at a time; returns where the plain form takes over.
std::uint32_t rows_vector(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                          std::uint8_t* u, std::uint8_t* v, std::uint32_t width) {
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const std::size_t at = std::size_t(x) * 4;
    const Channels t0 = channels(row0 + at), t1 = channels(row0 + at + 32);
    const Channels b0 = channels(row1 + at), b1 = channels(row1 + at + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(luma8(t0), luma8(t1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(luma8(b0), luma8(b1)));
    const __m128i b = block_means(t0.b, b0.b, t1.b, b1.b);
    const __m128i g = block_means(t0.g, b0.g, t1.g, b1.g);
    const __m128i r = block_means(t0.r, b0.r, t1.r, b1.r);
    const __m128i zero = _mm_setzero_si128();
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(chroma8(r, g, b, -38, -74, 112), zero));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(chroma8(r, g, b, 112, -94, -18), zero));
  }
  return x;
}

#else

std::uint32_t rows_vector(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                          std::uint8_t*, std::uint32_t) {
  return 0;
}

#endif

}  // namespace

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> i420) {
  std::uint8_t* y_plane = i420.data();
  std::uint8_t* u_plane = y_plane + std::size_t(width) * height;
  std::uint8_t* v_plane = u_plane + std::size_t(width / 2) * (height / 2);
  const std::uint8_t* in = bgra.data();
  const std::size_t stride = std::size_t(width) * 4;
  // Two rows at a time while they are in the cache: their luma, then the chroma of their blocks.
  for (std::uint32_t y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* row0 = in + std::size_t(y) * stride;
    const std::uint8_t* row1 = row0 + stride;
    std::uint8_t* y0 = y_plane + std::size_t(y) * width;
    std::uint8_t* y1 = y0 + width;
    std::uint8_t* u = u_plane + std::size_t(y / 2) * (width / 2);
    std::uint8_t* v = v_plane + std::size_t(y / 2) * (width / 2);
    const std::uint32_t done = rows_vector(row0, row1, y0, y1, u, v, width);
    rows_plain(row0, row1, y0, y1, u, v, done, width);
  }
  // An odd last row has luma only.
  if (height % 2 == 1)
    luma_row(in + std::size_t(height - 1) * stride, y_plane + std::size_t(height - 1) * width, 0, width);
}

SortedFrame sort_units(const std::vector<std::span<const std::uint8_t>>& units) {
  SortedFrame out;
  for (std::span<const std::uint8_t> unit : units) {
    if (unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) unit = unit.subspan(4);
    else if (unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) unit = unit.subspan(3);
    if (unit.empty()) continue;
    const int type = unit[0] & 0x1f;
    if (type == 7) {
      out.sps.emplace(unit.begin(), unit.end());
    } else if (type == 8) {
      out.pps.emplace(unit.begin(), unit.end());
    } else {
      put32(out.data, unit.size());
      out.data.insert(out.data.end(), unit.begin(), unit.end());
      if (type == 5) out.keyframe = true;
    }
  }
  return out;
}

}  // namespace yw::daemon::screen
