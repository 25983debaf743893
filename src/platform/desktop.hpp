// desktop.hpp: the interactive desktop as the service sees it: the displays, still captures,
// synthetic keyboard and pointer input, and the clipboard's text. On this system that is the
// X server named by DISPLAY; without one (no DISPLAY, or a Wayland session without an X
// server) every operation fails with its own refusal and the reason as its cause.
//
// Everything here blocks on the calling thread; asynchronous callers use the blocking pool.
// Each call opens its own connection, so calls may run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace yw::platform {

// One monitor's rectangle in pixels of the whole desktop; right and bottom are exclusive.
struct Display {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Display&, const Display&) = default;
};

// The monitors, the primary first, then by left and by top; empty without an X display.
std::vector<Display> list_displays();
// Number 0 counts as 1; a number past the list gives the first display; none: "no display found".
Result<Display> pick_display(std::uint32_t number);

// width × height × 3 bytes, rows top to bottom, each pixel red, green, blue.
struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// The rectangle at full size, without the pointer; what lies outside the screen is black.
Result<RgbPicture> capture_rgb(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height);

// --- Input -------------------------------------------------------------------------------------

inline constexpr std::string_view kInputRefused = "the X server refused the input";

// A point in pixels of the whole desktop.
struct DesktopPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

enum class PointerPhase { kDown, kMove, kUp };

// `key`: a name of the key table in any ASCII letter case, or one character; modifiers:
// "cmd"/"command"/"ctrl"/"control", "alt"/"option", "win"/"super", "shift", exactly.
Result<void> press_key(std::string_view key, const std::vector<std::string>& modifiers);
// Tab, line feed and carriage return press their keys; other characters are typed as they are,
// through a temporary key mapping when the keyboard has no key for them.
Result<void> type_text(std::string_view text);
Result<void> click(double x, double y, bool right, bool double_click);
Result<void> click_at(std::uint32_t display, double fx, double fy, bool right);
Result<void> drag(std::uint32_t display, double fx, double fy, PointerPhase phase);
// Amounts in pixels: positive vertical scrolls down, positive horizontal scrolls right.
Result<void> scroll_at(double x, double y, double dx, double dy);
// Amounts as fractions of the display: positive vertical scrolls up, positive horizontal left.
Result<void> scroll(std::uint32_t display, double fx, double fy, double dx, double dy);
// Fraction 0 is a display's first pixel column (row), 1 its last; not clamped.
Result<DesktopPoint> absolute_point(std::uint32_t display, double fx, double fy);

// --- Clipboard ---------------------------------------------------------------------------------

inline constexpr std::size_t kClipboardLimit = 1'048'576;  // bytes of UTF-8, both ways

// The clipboard's text; nothing when it holds none (no owner, no text form, or an empty text).
Result<std::optional<std::string>> read_clipboard_text();
// Puts `text` on the clipboard, replacing what it held; with `paste`, presses Ctrl+V after.
Result<void> write_clipboard_text(std::string_view text, bool paste);

// The pure parts, for tests.
namespace desktop_detail {
// Nearest integer, halves away from zero, saturated; not a number gives 0.
std::int32_t saturate(double value);
// Wheel units (120 a notch) for an amount of pixels (50 a notch).
std::int32_t wheel_amount(double pixels);
// The function-key number of a name such as "f7", "f01" or "f+3"; nothing otherwise.
std::optional<unsigned> function_key(std::string_view lowered);
}  // namespace desktop_detail

}  // namespace yw::platform
