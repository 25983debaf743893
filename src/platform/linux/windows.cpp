#include "platform/windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <filesystem>

#include "platform/linux/x_display.hpp"

namespace yw::platform {
namespace {

// One property as a list of 32-bit items (Xlib hands them over as longs).
std::vector<unsigned long> read_cardinals(::Display* d, ::Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string read_text_property(::Display* d, ::Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

Atom atom(::Display* d, const char* name) { return XInternAtom(d, name, False); }

bool is_tool_window(::Display* d, ::Window w) {
  static constexpr const char* kSkipped[] = {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                                             "_NET_WM_WINDOW_TYPE_DOCK",    "_NET_WM_WINDOW_TYPE_DESKTOP",
                                             "_NET_WM_WINDOW_TYPE_MENU",    "_NET_WM_WINDOW_TYPE_SPLASH",
                                             "_NET_WM_WINDOW_TYPE_NOTIFICATION"};
  for (unsigned long type : read_cardinals(d, w, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM)) {
    for (const char* name : kSkipped)
      if (type == atom(d, name)) return true;
  }
  for (unsigned long state : read_cardinals(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM))
    if (state == atom(d, "_NET_WM_STATE_SKIP_TASKBAR")) return true;
  return false;
}

}  // namespace

Result<std::vector<TopWindow>> list_top_windows() {
  auto connection = x11::Connection::open();
  if (!connection) return std::unexpected(connection.error());
  ::Display* d = connection->get();
  std::vector<unsigned long> stacking =
      read_cardinals(d, connection->root(), atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  if (stacking.empty()) stacking = read_cardinals(d, connection->root(), atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
  std::reverse(stacking.begin(), stacking.end());  // the list runs bottom to top
  const Atom utf8 = atom(d, "UTF8_STRING");
  std::vector<TopWindow> out;
  for (unsigned long id : stacking) {
    const ::Window w = id;
    ::Window owner = None;
    if (XGetTransientForHint(d, w, &owner) && owner != None) continue;
    if (is_tool_window(d, w)) continue;
    std::string title = read_text_property(d, w, atom(d, "_NET_WM_NAME"), utf8);
    if (title.empty()) title = read_text_property(d, w, XA_WM_NAME, XA_STRING);
    if (title.empty()) continue;
    const std::vector<unsigned long> pid = read_cardinals(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL);
    out.push_back(TopWindow{.id = id, .pid = pid.empty() ? 0 : static_cast<std::uint32_t>(pid[0]), .title = title});
  }
  connection->sync();  // windows that went away while being read only drop out
  return out;
}

std::optional<std::uint64_t> active_window() {
  auto connection = x11::Connection::open();
  if (!connection) return std::nullopt;
  ::Display* d = connection->get();
  std::vector<unsigned long> active = read_cardinals(d, connection->root(), atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  connection->sync();
  if (active.empty() || active[0] == None) return std::nullopt;
  return active[0];
}

Result<void> request_activation(std::uint64_t window) {
  auto connection = x11::Connection::open();
  if (!connection) return std::unexpected(connection.error());
  ::Display* d = connection->get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: window managers honour it without focus-stealing rules
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, connection->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  if (!connection->sync()) return fail("the window manager refused to bring the window forward");
  return {};
}

std::optional<std::string> exe_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code error;
  const std::filesystem::path target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  std::string name = target.filename().string();
  // A program replaced on disk while running reads "name (deleted)".
  if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace yw::platform
