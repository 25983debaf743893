// jpeg.hpp: scaling RGB pictures and writing them as JPEG (stb), for agent images and screen
// captures alike.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace yw::daemon::host {

// width × height × 3 bytes, red, green, blue, rows top to bottom.
struct RgbView {
  std::span<const std::uint8_t> rgb;
  int width = 0;
  int height = 0;
};

enum class Gamma { kLinear, kSrgb };

// A triangle-filtered copy at the new size; `gamma` says whether the values are averaged as
// they are (kLinear) or as light (kSrgb).
Result<std::vector<std::uint8_t>> resize_rgb(RgbView picture, int width, int height, Gamma gamma);
// The picture as JPEG at `quality` (1 to 100).
Result<std::vector<std::uint8_t>> encode_jpeg(RgbView picture, int quality);

}  // namespace yw::daemon::host
