#include "platform/linux/x_display.hpp"

#include <stdlib.h>

#include <mutex>

namespace yw::platform::x11 {

namespace {

// Xlib reports an error on the thread that reads the reply, which is the connection's own.
thread_local int last_error = 0;

int keep_error(::Display*, XErrorEvent* event) {
  last_error = event->error_code ? event->error_code : 1;
  return 0;
}
int quiet_io_error(::Display*) { return 0; }
void mark_lost(::Display*, void* flag) { *static_cast<bool*>(flag) = true; }

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(keep_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

}  // namespace

std::string display_name() {
  const char* name = ::getenv("DISPLAY");
  return name ? name : "";
}

Result<Connection> Connection::open() { return open(display_name()); }

Result<Connection> Connection::open(const std::string& name) {
  if (name.empty()) {
    const char* wayland = ::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return fail("no X display", Error("this Wayland session has no X server (DISPLAY is not set)"));
    return fail("no X display", Error("DISPLAY is not set"));
  }
  install_handlers();
  ::Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return fail("no X display", Error("cannot open the X display " + name));
  last_error = 0;
  return Connection(display, name);
}

Connection::Connection(::Display* display, std::string name)
    : display_(display), name_(std::move(name)), lost_(new bool(false)) {
  XSetIOErrorExitHandler(display_, mark_lost, lost_);
}

Connection::Connection(Connection&& other) noexcept
    : display_(other.display_), name_(std::move(other.name_)), lost_(other.lost_) {
  other.display_ = nullptr;
  other.lost_ = nullptr;
}

Connection::~Connection() {
  if (display_) XCloseDisplay(display_);
  delete lost_;
}

bool Connection::sync() {
  if (*lost_) return false;
  XSync(display_, False);
  const bool ok = last_error == 0 && !*lost_;
  last_error = 0;
  return ok;
}

}  // namespace yw::platform::x11
