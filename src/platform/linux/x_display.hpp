// x_display.hpp: one connection to the X server named by DISPLAY, for one thread. Xlib's
// process-wide handlers are replaced once, so a protocol error is a value of the call that
// caused it and a lost server ends the connection instead of the process.
#pragma once

#include <X11/Xlib.h>

#include <bit>
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace yw::platform::x11 {

class Connection final {
 public:
  // The reason when there is no X server to talk to: no DISPLAY (said differently in a
  // Wayland session), or a display that does not answer.
  static Result<Connection> open();
  static Result<Connection> open(const std::string& name);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  ::Display* get() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  const std::string& name() const { return name_; }
  // Sends what is queued and waits until the server has done it; false when any request since
  // the last sync failed or the server went away.
  bool sync();
  bool lost() const { return *lost_; }

 private:
  Connection(::Display* display, std::string name);
  ::Display* display_ = nullptr;
  std::string name_;
  bool* lost_ = nullptr;  // set by the exit handler, which Xlib calls with this address
};

// DISPLAY as it is now; empty when unset.
std::string display_name();

// Larger than any screen; keeps a wild rectangle from asking for gigabytes.
inline constexpr std::uint64_t kMostCapturePixels = 16384ull * 16384ull;

// Where a colour channel sits in an image's pixel and how wide it is, from the visual's mask.
struct Channel {
  int shift = 0;
  int bits = 8;
};
inline Channel channel(unsigned long mask) {
  if (mask == 0) return {};
  return {std::countr_zero(mask), std::popcount(mask)};
}
// The channel's value in 0..255.
inline std::uint8_t scaled(unsigned long pixel, Channel c) {
  unsigned long v = (pixel >> c.shift) & ((1ul << c.bits) - 1);
  if (c.bits == 8) return static_cast<std::uint8_t>(v);
  return static_cast<std::uint8_t>(v * 255 / ((1ul << c.bits) - 1));
}

}  // namespace yw::platform::x11
