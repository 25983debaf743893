#include "daemon/screen/video.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void luma_row(const std::uint8_t* __restrict row, std::uint8_t* __restrict out, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) out[x] = luma(load32(row + std::size_t(x) * 4));
}

}  // namespace

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> i420) {
  std::uint8_t* y_plane = i420.data();
  std::uint8_t* u_plane = y_plane + std::size_t(width) * height;
  std::uint8_t* v_plane = u_plane + std::size_t(width / 2) * (height / 2);
  const std::uint8_t* in = bgra.data();
  const std::size_t stride = std::size_t(width) * 4;
  // Two rows at a time while they are in the cache: their luma, then the chroma of their
  // blocks. Plain word loops, which the compiler turns into vector code.
  for (std::uint32_t y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* __restrict row0 = in + std::size_t(y) * stride;
    const std::uint8_t* __restrict row1 = row0 + stride;
    luma_row(row0, y_plane + std::size_t(y) * width, width);
    luma_row(row1, y_plane + std::size_t(y + 1) * width, width);
    std::uint8_t* __restrict u = u_plane + std::size_t(y / 2) * (width / 2);
    std::uint8_t* __restrict v = v_plane + std::size_t(y / 2) * (width / 2);
    for (std::uint32_t x = 0; x < width / 2; ++x) {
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
  // An odd last row has luma only.
  if (height % 2 == 1) luma_row(in + std::size_t(height - 1) * stride, y_plane + std::size_t(height - 1) * width, width);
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
