// x_test_support.hpp (include it after gtest: Xlib's macros break its templates): the
// test's own X server (xvfb.hpp) and the X clients the tests put on it: a window that records
// what it is sent, a clipboard owner with a picture, painting, the pointer. Test code only.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/xvfb.hpp"

namespace yw::platform::testing {

// What a window saw: keys by their symbol (the unshifted one for keys pressed), text typed,
// buttons.
struct SeenInput {
  enum Kind { kKeyDown, kKeyUp, kButtonDown, kButtonUp } kind;
  KeySym key = NoSymbol;  // level 0 of the key
  std::string text;       // what the key typed, in the window's view (downs only)
  unsigned button = 0;
};

// A mapped window with the keyboard focus that records its key and button events on a
// thread of its own, so it keeps up with the mapping changes that typing makes.
class RecordingWindow final {
 public:
  RecordingWindow() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 200, 0, 0, 0);
    mark_atom_ = XInternAtom(display_, "YW_TEST_MARK", False);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                         StructureNotifyMask);
    XMapRaised(display_, window_);
    XEvent event;
    do XNextEvent(display_, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool up() const { return display_ != nullptr; }

  // Waits until `count` events came (or `limit` passed), then until a mark sent after them
  // comes back: the server delivers in order, so whatever input was sent before the call has
  // arrived by then. Gives the events that came before the mark.
  std::vector<SeenInput> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && size() < count)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long mark = ++marks_sent_;
    if (::Display* d = XOpenDisplay(nullptr)) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = window_;
      event.xclient.message_type = mark_atom_;
      event.xclient.format = 32;
      event.xclient.data.l[0] = mark;
      XSendEvent(d, window_, False, NoEventMask, &event);
      XSync(d, False);
      XCloseDisplay(d);
    }
    const auto mark_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard hold(lock_);
        if (mark_seen_ == mark) return {seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(seen_at_mark_)};
      }
      if (std::chrono::steady_clock::now() >= mark_deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard hold(lock_);
    return seen_;
  }
  void clear() {
    std::lock_guard hold(lock_);
    seen_.clear();
  }
  // The typed text of every key down, joined.
  static std::string text_of(const std::vector<SeenInput>& seen) {
    std::string out;
    for (const SeenInput& s : seen)
      if (s.kind == SeenInput::kKeyDown) out += s.text;
    return out;
  }

 private:
  std::size_t size() {
    std::lock_guard hold(lock_);
    return seen_.size();
  }
  void run() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        SeenInput seen{SeenInput::kKeyDown, NoSymbol, {}, 0};
        switch (event.type) {
          case MappingNotify: XRefreshKeyboardMapping(&event.xmapping); continue;
          case ClientMessage:
            if (event.xclient.message_type == mark_atom_) {
              std::lock_guard hold(lock_);
              mark_seen_ = event.xclient.data.l[0];
              seen_at_mark_ = seen_.size();
            }
            continue;
          case KeyPress:
          case KeyRelease: {
            seen.kind = event.type == KeyPress ? SeenInput::kKeyDown : SeenInput::kKeyUp;
            seen.key = XLookupKeysym(&event.xkey, 0);
            char buffer[32];
            KeySym typed = NoSymbol;
            int n = XLookupString(&event.xkey, buffer, sizeof buffer, &typed, nullptr);
            if (event.type == KeyPress) {
              if (n > 0) seen.text.assign(buffer, static_cast<std::size_t>(n));
              // XLookupString speaks Latin-1 only; a Unicode symbol is written out as UTF-8.
              if (typed >= 0x01000100 && typed <= 0x0110ffff) seen.text = utf8(static_cast<char32_t>(typed & 0xffffff));
              else if (n == 1 && static_cast<unsigned char>(buffer[0]) >= 0x80)
                seen.text = utf8(static_cast<unsigned char>(buffer[0]));
            }
            break;
          }
          case ButtonPress:
          case ButtonRelease:
            seen.kind = event.type == ButtonPress ? SeenInput::kButtonDown : SeenInput::kButtonUp;
            seen.button = event.xbutton.button;
            break;
          default: continue;
        }
        std::lock_guard hold(lock_);
        seen_.push_back(std::move(seen));
      }
      pollfd wait{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
      ::poll(&wait, 1, 20);
    }
  }
  static std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
  }

  ::Display* display_ = nullptr;
  ::Window window_ = 0;
  Atom mark_atom_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<SeenInput> seen_;
  long marks_sent_ = 0;     // by wait_for, on the test's thread
  long mark_seen_ = 0;      // the last mark that came back
  std::size_t seen_at_mark_ = 0;
};

// Owns the clipboard with a picture and nothing else: every other form is refused.
class PictureOwner final {
 public:
  PictureOwner() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    png_ = XInternAtom(display_, "image/png", False);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~PictureOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool up() const { return display_ != nullptr; }

 private:
  void run() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent& r = event.xselectionrequest;
        XEvent reply{};
        reply.xselection = {SelectionNotify, 0, True, display_, r.requestor, r.selection, r.target, None, r.time};
        if (r.target == targets_) {
          const Atom offered[] = {targets_, png_};
          XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(offered), 2);
          reply.xselection.property = r.property;
        } else if (r.target == png_) {
          XChangeProperty(display_, r.requestor, r.property, png_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>("\x89PNG"), 4);
          reply.xselection.property = r.property;
        }
        XSendEvent(display_, r.requestor, False, NoEventMask, &reply);
        XFlush(display_);
      }
      pollfd wait{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0};
      ::poll(&wait, 1, 20);
    }
  }

  ::Display* display_ = nullptr;
  ::Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, png_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Fills rectangles of the root window with colours (0xRRGGBB).
inline void paint(const std::vector<std::pair<XRectangle, unsigned long>>& areas) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  for (const auto& [rect, colour] : areas) {
    XSetForeground(d, gc, colour);
    XFillRectangle(d, DefaultRootWindow(d), gc, rect.x, rect.y, rect.width, rect.height);
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

// Where the pointer is on the root window.
inline std::pair<int, int> pointer() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return {-1, -1};
  ::Window root = 0, child = 0;
  int x = -1, y = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(d);
  return {x, y};
}

// Runs a shell command with a time bound and gives its output; nothing when it failed.
inline std::optional<std::string> shell(const std::string& command) {
  FILE* pipe = ::popen(("timeout 20 " + command).c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

}  // namespace yw::platform::testing
