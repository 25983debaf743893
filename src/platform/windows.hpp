// windows.hpp: the top-level windows of the X desktop as the window manager lists them
// (EWMH), the one in front, bringing one forward, and the program file behind a process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace yw::platform {

struct TopWindow {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;  // 0 when the window does not say
  std::string title;
};

// The managed windows front to back, without owned (transient), tool, dock and untitled ones.
Result<std::vector<TopWindow>> list_top_windows();
// The window manager's active window; none when nothing is active or there is no display.
std::optional<std::uint64_t> active_window();
// Asks the window manager to raise and activate `window` (restoring it when minimised).
Result<void> request_activation(std::uint64_t window);
// The file name of the process's program (from /proc/PID/exe); none when it cannot be read.
std::optional<std::string> exe_name(std::uint32_t pid);

}  // namespace yw::platform
