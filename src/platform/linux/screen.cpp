// The displays from XRandR's monitors and still captures through MIT-SHM (a plain GetImage
// when the server offers no shared memory, as a remote one does not).
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "platform/desktop.hpp"
#include "platform/linux/x_display.hpp"

namespace yw::platform {

namespace {

// Carries the primary flag as far as the sort; callers get the plain rectangles.
struct Ranked {
  bool primary;
  Display display;
};

std::vector<Display> displays_of(const x11::Connection& x) {
  std::vector<Ranked> found;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(x.get(), &event_base, &error_base)) {
    int count = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* monitors = XRRGetMonitors(x.get(), x.root(), True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      // Right and bottom are exclusive: a monitor 1920 wide at x 1920 spans 1920 to 3840.
      found.push_back({m.primary != 0, Display{m.x, m.y, m.x + m.width, m.y + m.height}});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (found.empty()) {
    // A server without monitors (or without RandR) is one screen.
    ::Screen* screen = DefaultScreenOfDisplay(x.get());
    found.push_back({true, Display{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)}});
  }
  std::ranges::stable_sort(found, [](const Ranked& a, const Ranked& b) {
    // False sorts before true, so negating the flag puts the primary display first; the others
    // follow from left to right, then top to bottom. The display numbers rest on this order.
    return std::tuple(!a.primary, a.display.left, a.display.top) < std::tuple(!b.primary, b.display.left, b.display.top);
  });
  std::vector<Display> out;
  for (const Ranked& r : found) out.push_back(r.display);
  return out;
}

// Copies `image` (of the clipped rectangle) into `out` at (dx, dy).
void copy_pixels(XImage* image, RgbPicture& out, std::uint32_t dx, std::uint32_t dy) {
  using x11::channel, x11::scaled;
  const x11::Channel r = channel(image->red_mask), g = channel(image->green_mask), b = channel(image->blue_mask);
  // True for 32-bit little-endian pixels whose bytes lie in memory as blue, green, red and a spare
  // one, which can be moved without decoding each pixel.
  const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && r.shift == 16 && g.shift == 8 &&
                    b.shift == 0 && r.bits == 8 && g.bits == 8 && b.bits == 8;
  for (int y = 0; y < image->height; ++y) {
    // With an output 100 wide, dx 10 and dy 5, the first row starts at byte (5 * 100 + 10) * 3 =
    // 1530.
    std::uint8_t* row = out.rgb.data() + ((dy + y) * std::size_t(out.width) + dx) * 3;
    if (fast) {
      const auto* in = reinterpret_cast<const std::uint8_t*>(image->data + std::size_t(y) * image->bytes_per_line);
      for (int x = 0; x < image->width; ++x, in += 4, row += 3) {
        row[0] = in[2];
        row[1] = in[1];
        row[2] = in[0];
      }
      continue;
    }
    for (int x = 0; x < image->width; ++x, row += 3) {
      // XGetPixel copes with any depth and byte order at the price of a call per pixel.
      const unsigned long pixel = XGetPixel(image, x, y);
      row[0] = scaled(pixel, r);
      row[1] = scaled(pixel, g);
      row[2] = scaled(pixel, b);
    }
  }
}

// XDestroyImage frees the pixel data too, so data that Xlib did not allocate must be unhooked
// first.
struct ImageFree {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

}  // namespace

std::vector<Display> list_displays() {
  auto x = x11::Connection::open();
  if (!x) return {};
  return displays_of(*x);
}

Result<Display> pick_display(std::uint32_t number) {
  auto x = x11::Connection::open();
  if (!x) return fail("no display found", std::move(x.error()));
  std::vector<Display> all = displays_of(*x);
  if (all.empty()) return fail("no display found");
  // Numbers count from 1, and 0 also means the first. With two displays, 2 gives the second, while
  // 3 falls back to the first.
  const std::size_t index = number == 0 ? 0 : number - 1;
  return index < all.size() ? all[index] : all.front();
}

Result<RgbPicture> capture_rgb(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height) {
  auto x = x11::Connection::open();
  if (!x) return fail("cannot read the screen", std::move(x.error()));
  // Multiplied in 64 bits, since 65536 by 65536 would wrap to 0 in 32 and pass the limit.
  if (std::uint64_t(width) * height > x11::kMostCapturePixels) return fail("cannot allocate the capture buffer");
  RgbPicture out{width, height, {}};
  out.rgb.assign(std::size_t(width) * height * 3, 0);

  // Only the part on the screen is read; the rest stays black.
  ::Screen* screen = DefaultScreenOfDisplay(x->get());
  // A left of -100 and a width of 300 give x0 = 0, x1 = 200, w = 200 and dx = 100: the first 100
  // columns stay black.
  const std::int64_t x0 = std::max<std::int64_t>(left, 0), y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(left) + width, WidthOfScreen(screen));
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(top) + height, HeightOfScreen(screen));
  // A rectangle wholly off the screen is a black picture, not an error.
  if (x1 <= x0 || y1 <= y0) return out;
  const auto w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);
  const auto dx = static_cast<std::uint32_t>(x0 - left), dy = static_cast<std::uint32_t>(y0 - top);
  ::Visual* visual = DefaultVisualOfScreen(screen);
  const int depth = DefaultDepthOfScreen(screen);

  if (XShmQueryExtension(x->get())) {
    XShmSegmentInfo segment{};
    // Only the header is made here; its bytes_per_line, which may include padding, sets the size
    // of the segment.
    std::unique_ptr<XImage, ImageFree> image(
        XShmCreateImage(x->get(), visual, depth, ZPixmap, nullptr, &segment, w, h));
    if (!image) return fail("cannot allocate the capture buffer");
    segment.shmid = ::shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * h, IPC_CREAT | 0600);
    if (segment.shmid < 0) return fail("cannot allocate the capture buffer");
    void* memory = ::shmat(segment.shmid, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      ::shmctl(segment.shmid, IPC_RMID, nullptr);
      return fail("cannot allocate the capture buffer");
    }
    segment.shmaddr = image->data = static_cast<char*>(memory);
    segment.readOnly = False;
    // XShmAttach only queues a request, so its own result does not show whether the server reached
    // the segment; the sync has to succeed as well.
    const bool attached = XShmAttach(x->get(), &segment) && x->sync();
    // Marked for removal at once: the segment goes when both sides have detached, whatever happens.
    ::shmctl(segment.shmid, IPC_RMID, nullptr);
    bool got = false;
    if (attached) {
      got = XShmGetImage(x->get(), x->root(), image.get(), static_cast<int>(x0), static_cast<int>(y0), AllPlanes) &&
            x->sync();
      XShmDetach(x->get(), &segment);
      x->sync();
    }
    if (got) copy_pixels(image.get(), out, dx, dy);
    // Must come before the image is destroyed, or Xlib would call free() on the shared memory.
    image->data = nullptr;
    ::shmdt(memory);
    // Once attached, a failed read is final; only a failed attach goes on to the plain GetImage
    // below.
    if (attached) {
      if (!got) return fail("screen capture failed");
      return out;
    }
    // A server that cannot reach our segment (another IPC namespace) still answers GetImage.
  }
  std::unique_ptr<XImage, ImageFree> image(
      XGetImage(x->get(), x->root(), static_cast<int>(x0), static_cast<int>(y0), w, h, AllPlanes, ZPixmap));
  if (!image || !x->sync()) return fail("screen capture failed");
  copy_pixels(image.get(), out, dx, dy);
  return out;
}

}  // namespace yw::platform
