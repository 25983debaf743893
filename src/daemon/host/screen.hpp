// screen.hpp: still pictures of the screen as JPEG: one display for screen.frame (quality
// 60), a rectangle for the screenshot tool (quality 70), and the small test picture of the
// setup status. Scaled down with a triangle filter, never up. Blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "protocol/screen_frame.hpp"

namespace yw::daemon::host {

inline constexpr int kDisplayJpegQuality = 60;
inline constexpr int kRegionJpegQuality = 70;

struct StillPicture {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Display `display` (0 counts as 1; past the last, the first), at most `max_width` wide.
Result<StillPicture> capture_jpeg(std::uint32_t display, std::uint32_t max_width);
// The rectangle, at most `max_width` wide; an empty one is "nothing to capture".
Result<std::vector<std::uint8_t>> capture_region_jpeg(std::int32_t left, std::int32_t top, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t max_width);
// True when display 1 gives a JPEG of more than 1024 bytes at 320 wide.
bool screen_capture_works();

// screen.frame's choices: display 0 or none is 1; the width limited to 320 ..= 2560, 1280 when none.
std::uint32_t frame_display(std::optional<std::uint32_t> display);
std::uint32_t frame_width(std::optional<std::uint32_t> max_width);
// screen.frame's work: the notice, the capture, the reply.
Result<protocol::ScreenFrame> screen_frame(std::optional<std::uint32_t> display, std::optional<std::uint32_t> max_width);

}  // namespace yw::daemon::host
