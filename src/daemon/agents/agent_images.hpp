// agent_images.hpp: an image file that an agent read, edited or wrote, for a client to show.
// Only such files, inside the agent's folder, are served; small PNG, JPEG and GIF files go out
// as they are, everything else is decoded, scaled to fit 2400 pixels and sent as JPEG.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "protocol/image_attachment.hpp"

namespace yw::store {
class Store;
}

namespace yw::daemon::agents {

inline constexpr std::uint64_t kLargestImageFile = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kLargestUnchangedImage = 3ull * 1024 * 1024;
inline constexpr int kLargestImageSide = 2400;
inline constexpr int kImageJpegQuality = 85;
// Decoding is refused above this many pixels, before any pixel memory is taken.
inline constexpr std::uint64_t kLargestImagePixels = 50'000'000;

// Blocking: run it on the blocking pool.
Result<protocol::ImageAttachment> read_image(const store::Store& store, std::string_view agent_id,
                                             std::string_view path);

}  // namespace yw::daemon::agents
