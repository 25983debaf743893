// screen_capture.hpp: repeated captures of one display for live video. The grabber keeps one
// X connection and one shared-memory image for its whole life, scales the display to the
// video size and draws the pointer in. It belongs to one thread at a time. Blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/error.hpp"
#include "platform/desktop.hpp"

namespace yw::platform {

class ScreenGrabber final {
 public:
  // The display rectangle `source`, delivered at `width` × `height` (never zero).
  // "cannot read the screen" without an X display; "cannot allocate the capture buffer".
  static Result<ScreenGrabber> open(Display source, std::uint32_t width, std::uint32_t height);
  ~ScreenGrabber();
  ScreenGrabber(ScreenGrabber&&) noexcept;
  ScreenGrabber& operator=(ScreenGrabber&&) noexcept;

  // One picture into pixels(); "screen capture failed" when the server would not give it.
  Result<void> grab();
  // width × height × 4 bytes, rows top to bottom, each pixel blue, green, red, unused.
  std::span<const std::uint8_t> pixels() const;
  std::uint32_t width() const;
  std::uint32_t height() const;

 private:
  struct State;
  explicit ScreenGrabber(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace capture_detail {
// Scales BGRA `from` (fw × fh) to `to` (tw × th) by averaging the source pixels that each
// target pixel covers (a box filter; a plain copy at the same size).
void scale_bgra(std::span<const std::uint8_t> from, std::uint32_t fw, std::uint32_t fh, std::span<std::uint8_t> to,
                std::uint32_t tw, std::uint32_t th);
// Where a pointer at `at` (desktop pixels, its hot spot subtracted) is drawn in a picture of
// `width` scaled from `source`: the offset from the display's corner times width ÷ source
// width (a source below 2 pixels wide counts as 1), saturated to 32 bits.
DesktopPoint pointer_position(const Display& source, std::uint32_t width, DesktopPoint at);
}  // namespace capture_detail

}  // namespace yw::platform
