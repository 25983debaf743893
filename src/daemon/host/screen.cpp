#include "daemon/host/screen.hpp"

#include <algorithm>
#include <chrono>

#include "core/encoding.hpp"
#include "daemon/host/jpeg.hpp"
#include "daemon/host/notifications.hpp"
#include "platform/desktop.hpp"

namespace yw::daemon::host {

namespace {

constexpr std::uint32_t kLeastFrameWidth = 320;
constexpr std::uint32_t kMostFrameWidth = 2560;
constexpr std::uint32_t kDefaultFrameWidth = 1280;

Result<StillPicture> encode(std::int32_t left, std::int32_t top, std::uint32_t w, std::uint32_t h,
                            std::uint32_t max_width, int quality) {
  auto picture = platform::capture_rgb(left, top, w, h);
  if (!picture) return std::unexpected(std::move(picture.error()));
  if (picture->rgb.size() < std::size_t(w) * h * 3) return fail("bad capture buffer");
  StillPicture out{{}, w, h};
  std::vector<std::uint8_t> scaled;
  RgbView view{picture->rgb, static_cast<int>(w), static_cast<int>(h)};
  if (max_width < w) {
    out.width = max_width;
    out.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t(max_width) * h / w));
    auto resized = resize_rgb(view, static_cast<int>(out.width), static_cast<int>(out.height), Gamma::kLinear);
    if (!resized) return std::unexpected(std::move(resized.error()));
    scaled = std::move(*resized);
    view = RgbView{scaled, static_cast<int>(out.width), static_cast<int>(out.height)};
  }
  auto jpeg = encode_jpeg(view, quality);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  out.jpeg = std::move(*jpeg);
  return out;
}

std::int64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

Result<StillPicture> capture_jpeg(std::uint32_t display, std::uint32_t max_width) {
  auto picked = platform::pick_display(display);
  if (!picked) return std::unexpected(std::move(picked.error()));
  const auto w = static_cast<std::uint32_t>(picked->right - picked->left);
  const auto h = static_cast<std::uint32_t>(picked->bottom - picked->top);
  return encode(picked->left, picked->top, w, h, max_width, kDisplayJpegQuality);
}

Result<std::vector<std::uint8_t>> capture_region_jpeg(std::int32_t left, std::int32_t top, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t max_width) {
  if (width == 0 || height == 0) return fail("nothing to capture");
  auto picture = encode(left, top, width, height, max_width, kRegionJpegQuality);
  if (!picture) return std::unexpected(std::move(picture.error()));
  return std::move(picture->jpeg);
}

bool screen_capture_works() {
  auto picture = capture_jpeg(1, 320);
  return picture && picture->jpeg.size() > 1024;
}

std::uint32_t frame_display(std::optional<std::uint32_t> display) { return display && *display != 0 ? *display : 1; }

std::uint32_t frame_width(std::optional<std::uint32_t> max_width) {
  return max_width ? std::clamp(*max_width, kLeastFrameWidth, kMostFrameWidth) : kDefaultFrameWidth;
}

Result<protocol::ScreenFrame> screen_frame(std::optional<std::uint32_t> display, std::optional<std::uint32_t> max_width) {
  announce_screen_watch();
  auto picture = capture_jpeg(frame_display(display), frame_width(max_width));
  if (!picture) return std::unexpected(std::move(picture.error()));
  const auto displays = static_cast<std::uint32_t>(platform::list_displays().size());
  return protocol::ScreenFrame{
      .jpeg_b64 = encoding::base64_encode(picture->jpeg),
      .width = picture->width,
      .height = picture->height,
      .displays = std::max<std::uint32_t>(displays, 1),
      .taken_at = unix_millis_now(),
  };
}

}  // namespace yw::daemon::host
