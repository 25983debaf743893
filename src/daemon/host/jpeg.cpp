/*
 * Scales and encodes packed RGB pictures through stb, which takes bare pointers; each function
 * therefore checks first that the buffer covers width × height × 3 bytes. They share no state, and
 * every failure comes back as an error.
 */
#include "daemon/host/jpeg.hpp"

#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

namespace yw::daemon::host {

Result<std::vector<std::uint8_t>> resize_rgb(RgbView picture, int width, int height, Gamma gamma) {
  // Widened before multiplying, so the product is not computed in int. A 4 × 2 picture needs 24
  // bytes; a longer buffer is accepted.
  if (picture.rgb.size() < std::size_t(picture.width) * picture.height * 3 || width <= 0 || height <= 0)
    return fail("the image could not be scaled");
  std::vector<std::uint8_t> scaled(std::size_t(width) * height * 3);
  // A stride of 0 tells stb that rows follow each other without padding.
  if (!stbir_resize_uint8_generic(picture.rgb.data(), picture.width, picture.height, 0, scaled.data(), width, height, 0,
                                  3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                  gamma == Gamma::kSrgb ? STBIR_COLORSPACE_SRGB : STBIR_COLORSPACE_LINEAR, nullptr))
    return fail("the image could not be scaled");
  return scaled;
}

Result<std::vector<std::uint8_t>> encode_jpeg(RgbView picture, int quality) {
  if (picture.rgb.size() < std::size_t(picture.width) * picture.height * 3)
    return fail("the image could not be encoded as JPEG");
  std::vector<std::uint8_t> jpeg;
  // Captures nothing, so it converts to the plain function pointer stb wants; stb may deliver the
  // file in several pieces, hence the append.
  auto sink = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  };
  if (!stbi_write_jpg_to_func(sink, &jpeg, picture.width, picture.height, 3, picture.rgb.data(), quality))
    return fail("the image could not be encoded as JPEG");
  return jpeg;
}

}  // namespace yw::daemon::host
