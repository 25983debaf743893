// Live captures: one MIT-SHM image of the display's visible part kept for the grabber's life
// (a plain GetImage each time when the server cannot reach our memory), scaled into the video
// picture, with the pointer from XFixes blended in.
#include "platform/screen_capture.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/linux/x_display.hpp"

namespace yw::platform {

namespace capture_detail {

// Averages the box of source pixels behind each target pixel. Sizes must not be zero, and `from`
// and `to` must hold width * height * 4 bytes; ScreenGrabber::open sees to both.
void scale_bgra(std::span<const std::uint8_t> from, std::uint32_t fw, std::uint32_t fh, std::span<std::uint8_t> to,
                std::uint32_t tw, std::uint32_t th) {
  if (fw == tw && fh == th) {
    std::memcpy(to.data(), from.data(), std::size_t(tw) * th * 4);
    return;
  }
  // The source columns (rows) each target column (row) covers, at least one.
  auto spans = [](std::uint32_t source, std::uint32_t target) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out(target);
    for (std::uint32_t i = 0; i < target; ++i) {
      // Shrinking 5 to 2 gives the spans 0-2 and 2-5, with no gap or overlap. Enlarging 2 to 4
      // gives empty spans, which the clamp widens to one pixel: 0, 0, 1, 1, so pixels repeat.
      auto begin = static_cast<std::uint32_t>(std::uint64_t(i) * source / target);
      auto end = static_cast<std::uint32_t>(std::uint64_t(i + 1) * source / target);
      begin = std::min(begin, source - 1);
      end = std::clamp(end, begin + 1, source);
      out[i] = {begin, end};
    }
    return out;
  };
  const auto columns = spans(fw, tw), rows = spans(fh, th);
  // One target row of blue, green and red totals, cleared for each row and filled from the source
  // rows it covers.
  std::vector<std::uint32_t> sums(std::size_t(tw) * 3);
  for (std::uint32_t y = 0; y < th; ++y) {
    std::ranges::fill(sums, 0);
    const auto [y0, y1] = rows[y];
    for (std::uint32_t sy = y0; sy < y1; ++sy) {
      const std::uint8_t* line = from.data() + std::size_t(sy) * fw * 4;
      for (std::uint32_t x = 0; x < tw; ++x) {
        const auto [x0, x1] = columns[x];
        std::uint32_t b = 0, g = 0, r = 0;
        for (std::uint32_t sx = x0; sx < x1; ++sx) {
          b += line[sx * 4];
          g += line[sx * 4 + 1];
          r += line[sx * 4 + 2];
        }
        sums[x * 3] += b;
        sums[x * 3 + 1] += g;
        sums[x * 3 + 2] += r;
      }
    }
    std::uint8_t* out = to.data() + std::size_t(y) * tw * 4;
    for (std::uint32_t x = 0; x < tw; ++x) {
      const std::uint32_t n = (columns[x].second - columns[x].first) * (y1 - y0);
      // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3.
      for (int c = 0; c < 3; ++c) out[x * 4 + c] = static_cast<std::uint8_t>((sums[x * 3 + c] + n / 2) / n);
      out[x * 4 + 3] = 0xff;
    }
  }
}

// Maps a desktop point into the scaled picture. One factor, taken from the widths, serves both
// axes: for a source from 1920 to 3840 shown 960 wide it is 0.5, so (2880, 540) with top 0 becomes
// (480, 270).
DesktopPoint pointer_position(const Display& source, std::uint32_t width, DesktopPoint at) {
  const double source_width = std::max<double>(double(source.right) - source.left, 1.0);
  const double s = double(width) / (source_width < 2 ? 1.0 : source_width);
  // Converting a double outside the int32 range is undefined in C++, so such values are pinned to
  // the nearest limit. Others are cut toward zero.
  auto saturate = [](double v) -> std::int32_t {
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
  };
  return {saturate((double(at.x) - source.left) * s), saturate((double(at.y) - source.top) * s)};
}

}  // namespace capture_detail

namespace {

// For images whose pixels belong to someone else: frees the header and leaves the pixels alone.
struct ImageHeaderFree {
  void operator()(XImage* image) const {
    image->data = nullptr;  // the shared segment or our own vector, never Xlib's to free
    XDestroyImage(image);
  }
};


}  // namespace

// All that a grabber keeps between frames. It stays at one heap address while the grabber itself
// is moved.
struct ScreenGrabber::State {
  // Declared first and so destroyed last, after the members that were made with it.
  x11::Connection x;
  Display source;
  std::uint32_t width = 0, height = 0;
  // The part of the source on the screen, and where it lies in the source picture.
  std::int32_t x0 = 0, y0 = 0;
  // visible_w stays 0 when no part of the source is on the screen; grabbing then asks the server
  // for nothing.
  std::uint32_t visible_w = 0, visible_h = 0, dx = 0, dy = 0;
  std::uint32_t source_w = 0, source_h = 0;
  std::vector<std::uint8_t> source_pixels;  // source_w × source_h BGRA, black off screen
  // Empty exactly when the picture has the source's size; picture() and grab() read that as "no
  // scaling".
  std::vector<std::uint8_t> pixels;         // width × height BGRA, when that differs from the source
  // When the whole source is on the screen in our pixel layout, the shared image is the
  // source picture, and at the source's size the source picture is the picture: a copy
  // less each frame for each.
  bool direct = false;
  std::span<std::uint8_t> source_picture() {
    if (direct) return {reinterpret_cast<std::uint8_t*>(image->data), std::size_t(source_w) * source_h * 4};
    return source_pixels;
  }
  std::span<std::uint8_t> picture() { return pixels.empty() ? source_picture() : std::span<std::uint8_t>(pixels); }
  ::Visual* visual = nullptr;
  int depth = 0;
  // The image made by XShmCreateImage keeps a pointer to this struct, so it must not move while
  // the image exists.
  XShmSegmentInfo segment{};
  void* memory = nullptr;
  bool attached = false;
  std::unique_ptr<XImage, ImageHeaderFree> image;
  bool fixes = false;

  explicit State(x11::Connection c) : x(std::move(c)) {}
  // The server is told to detach while the connection is still open. The header goes next, with
  // its data pointer cleared, and our own mapping last.
  ~State() {
    if (attached) {
      XShmDetach(x.get(), &segment);
      x.sync();
    }
    image.reset();
    if (memory) ::shmdt(memory);
  }

  // Sets up the shared image. On false, `image` and `memory` are null again and `attached` is
  // false, which sends grab() to plain GetImage.
  bool attach_shm() {
    if (!XShmQueryExtension(x.get())) return false;
    image.reset(XShmCreateImage(x.get(), visual, depth, ZPixmap, nullptr, &segment, visible_w, visible_h));
    if (!image) return false;
    segment.shmid = ::shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * visible_h, IPC_CREAT | 0600);
    if (segment.shmid < 0) {
      image.reset();
      return false;
    }
    memory = ::shmat(segment.shmid, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      // shmat reports failure as -1 and not null, while the destructor tests for null.
      memory = nullptr;
      ::shmctl(segment.shmid, IPC_RMID, nullptr);
      image.reset();
      return false;
    }
    segment.shmaddr = image->data = static_cast<char*>(memory);
    segment.readOnly = False;
    // The attach is only queued by the first call; the sync makes its outcome known before the
    // segment is marked for removal.
    attached = XShmAttach(x.get(), &segment) && x.sync();
    // Marked for removal at once: the segment goes when both sides have detached, whatever happens.
    ::shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
      image.reset();
      ::shmdt(memory);
      memory = nullptr;
    }
    return attached;
  }

  // True when the image's bytes already lie as blue, green, red and a fourth byte, so that rows
  // can be copied or used in place.
  static bool our_layout(const XImage* from) {
    using x11::channel;
    const x11::Channel r = channel(from->red_mask), g = channel(from->green_mask), b = channel(from->blue_mask);
    return from->bits_per_pixel == 32 && from->byte_order == LSBFirst && r.shift == 16 && g.shift == 8 &&
           b.shift == 0 && r.bits == 8 && g.bits == 8 && b.bits == 8;
  }

  // Writes into source_pixels, which is emptied in direct mode, so it must not be called then.
  void copy_visible(XImage* from) {
    using x11::channel, x11::scaled;
    const x11::Channel r = channel(from->red_mask), g = channel(from->green_mask), b = channel(from->blue_mask);
    const bool fast = our_layout(from);
    for (int y = 0; y < from->height; ++y) {
      // The visible part starts dx pixels in and dy rows down; what lies around it keeps the black
      // it was filled with.
      std::uint8_t* row = source_pixels.data() + ((dy + y) * std::size_t(source_w) + dx) * 4;
      if (fast) {
        std::memcpy(row, from->data + std::size_t(y) * from->bytes_per_line, std::size_t(from->width) * 4);
        continue;
      }
      for (int xx = 0; xx < from->width; ++xx, row += 4) {
        const unsigned long pixel = XGetPixel(from, xx, y);
        row[0] = scaled(pixel, b);
        row[1] = scaled(pixel, g);
        row[2] = scaled(pixel, r);
        row[3] = 0xff;
      }
    }
  }

  // The pointer at its own size, blended by its alpha; a failing step leaves it out.
  void draw_pointer() {
    // Runs on the finished picture, after any scaling, so the pointer is not shrunk along with the
    // desktop.
    if (!fixes) return;
    XFixesCursorImage* cursor = XFixesGetCursorImage(x.get());
    if (!cursor) return;
    // The cursor position is that of its hotspot; subtracting the hotspot's offset gives the
    // corner where drawing starts.
    const DesktopPoint at = capture_detail::pointer_position(
        source, width, {int(cursor->x) - int(cursor->xhot), int(cursor->y) - int(cursor->yhot)});
    for (int cy = 0; cy < cursor->height; ++cy) {
      const std::int64_t py = std::int64_t(at.y) + cy;
      // Parts of the pointer beyond the picture's edge are skipped, and 64-bit sums keep a
      // saturated position from overflowing.
      if (py < 0 || py >= height) continue;
      for (int cx = 0; cx < cursor->width; ++cx) {
        const std::int64_t px = std::int64_t(at.x) + cx;
        if (px < 0 || px >= width) continue;
        // XFixes hands out 32-bit premultiplied ARGB in longs.
        const auto argb = static_cast<std::uint32_t>(cursor->pixels[std::size_t(cy) * cursor->width + cx]);
        const std::uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* p = picture().data() + (std::size_t(py) * width + std::size_t(px)) * 4;
        const std::uint32_t inverse = 255 - alpha;
        // The colour is already multiplied by its alpha, so only the background is weighted: blue
        // 100 at alpha 128 over 200 gives 100 + 200 * 127 / 255 = 199. The cap covers a colour
        // brighter than its alpha allows, which would wrap a byte.
        p[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (argb & 0xff) + p[0] * inverse / 255));
        p[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 8) & 0xff) + p[1] * inverse / 255));
        p[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((argb >> 16) & 0xff) + p[2] * inverse / 255));
      }
    }
    XFree(cursor);
  }
};

Result<ScreenGrabber> ScreenGrabber::open(Display source, std::uint32_t width, std::uint32_t height) {
  auto x = x11::Connection::open();
  if (!x) return fail("cannot read the screen", std::move(x.error()));
  const std::int64_t sw = std::int64_t(source.right) - source.left, sh = std::int64_t(source.bottom) - source.top;
  // Sizes are checked before anything is allocated. Non-zero sides also keep the scaling free of
  // division by zero and make `pixels` non-empty whenever it is needed.
  if (width == 0 || height == 0 || sw <= 0 || sh <= 0 || std::uint64_t(width) * height > x11::kMostCapturePixels ||
      std::uint64_t(sw) * std::uint64_t(sh) > x11::kMostCapturePixels)
    return fail("cannot allocate the capture buffer");
  auto state = std::make_unique<State>(std::move(*x));
  State& s = *state;
  s.source = source;
  s.width = width;
  s.height = height;
  s.source_w = static_cast<std::uint32_t>(sw);
  s.source_h = static_cast<std::uint32_t>(sh);
  ::Screen* screen = DefaultScreenOfDisplay(s.x.get());
  s.visual = DefaultVisualOfScreen(screen);
  s.depth = DefaultDepthOfScreen(screen);
  // Clips the source to the screen: one from 1800 to 2000 on a screen 1920 wide has visible_w 120
  // and dx 0, and its last 80 columns stay black.
  const std::int64_t x0 = std::max<std::int64_t>(source.left, 0), y0 = std::max<std::int64_t>(source.top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(source.right, WidthOfScreen(screen));
  const std::int64_t y1 = std::min<std::int64_t>(source.bottom, HeightOfScreen(screen));
  if (x1 > x0 && y1 > y0) {
    s.x0 = static_cast<std::int32_t>(x0);
    s.y0 = static_cast<std::int32_t>(y0);
    s.visible_w = static_cast<std::uint32_t>(x1 - x0);
    s.visible_h = static_cast<std::uint32_t>(y1 - y0);
    s.dx = static_cast<std::uint32_t>(x0 - source.left);
    s.dy = static_cast<std::uint32_t>(y0 - source.top);
  }
  try {
    s.source_pixels.assign(std::size_t(s.source_w) * s.source_h * 4, 0);
    if (s.source_w != width || s.source_h != height) s.pixels.assign(std::size_t(width) * height * 4, 0);
  } catch (const std::bad_alloc&) {
    return fail("cannot allocate the capture buffer");
  }
  // Failing to share memory is no error; grab() then fetches a new image each time.
  if (s.visible_w > 0 && s.attach_shm()) {
    // The shared image can stand in for the source picture only if it covers all of it, has no
    // padding at the row ends and needs no reordering of bytes.
    s.direct = s.dx == 0 && s.dy == 0 && s.visible_w == s.source_w && s.visible_h == s.source_h &&
               std::size_t(s.image->bytes_per_line) == std::size_t(s.source_w) * 4 && State::our_layout(s.image.get());
    // From here source_picture() hands out the shared memory, so the separate buffer is released.
    if (s.direct) s.source_pixels = {};
  }
  int event_base = 0, error_base = 0;
  // Without XFixes frames are still captured, only without the pointer.
  s.fixes = XFixesQueryExtension(s.x.get(), &event_base, &error_base);
  return ScreenGrabber(std::move(state));
}

// The special members are defined here because destroying the unique_ptr needs the complete State.
// A moved-from grabber holds no state and may only be assigned to or destroyed.
ScreenGrabber::ScreenGrabber(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScreenGrabber::~ScreenGrabber() = default;
ScreenGrabber::ScreenGrabber(ScreenGrabber&&) noexcept = default;
ScreenGrabber& ScreenGrabber::operator=(ScreenGrabber&&) noexcept = default;

// Refreshes the picture in a fixed order: read the screen, scale if the sizes differ, then draw
// the pointer on top.
Result<void> ScreenGrabber::grab() {
  State& s = *state_;
  if (s.x.lost()) return fail("screen capture failed");
  if (s.visible_w > 0) {
    if (s.attached) {
      if (!XShmGetImage(s.x.get(), s.x.root(), s.image.get(), s.x0, s.y0, AllPlanes) || !s.x.sync())
        return fail("screen capture failed");
      // In direct mode the server has just written the source picture itself, which also wipes the
      // pointer drawn into it last time.
      if (!s.direct) s.copy_visible(s.image.get());
    } else {
      std::unique_ptr<XImage, ImageHeaderFree> got;
      XImage* image = XGetImage(s.x.get(), s.x.root(), s.x0, s.y0, s.visible_w, s.visible_h, AllPlanes, ZPixmap);
      if (!image || !s.x.sync()) {
        if (image) XDestroyImage(image);
        return fail("screen capture failed");
      }
      s.copy_visible(image);
      // Xlib allocated this image's pixels, so the plain destroy, which frees them with the
      // header, is the right one here.
      XDestroyImage(image);
    }
  }
  if (!s.pixels.empty()) capture_detail::scale_bgra(s.source_picture(), s.source_w, s.source_h, s.pixels, s.width, s.height);
  s.draw_pointer();
  return {};
}

// A view into the grabber's own memory: the next grab() overwrites it, and it ends with the
// grabber.
std::span<const std::uint8_t> ScreenGrabber::pixels() const { return state_->picture(); }
std::uint32_t ScreenGrabber::width() const { return state_->width; }
std::uint32_t ScreenGrabber::height() const { return state_->height; }

}  // namespace yw::platform
