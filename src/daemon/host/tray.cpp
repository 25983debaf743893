#include "daemon/host/tray.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/log.hpp"
#include "daemon/host/session_bus.hpp"
#include "platform/process.hpp"

namespace yw::daemon::host {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kIcon = kDesktopIcon;
constexpr std::string_view kTrayTarget = "yarro_wells::launcher";

}  // namespace

struct TrayIcon::Impl {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  sd_bus_slot* watch = nullptr;  // the watcher's name changing hands
  std::string service;
  std::function<void()> open_panel;
  platform::UniqueFd stop;
  std::thread thread;

  ~Impl() {
    sd_bus_slot_unref(watch);
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  // Asks the watcher to show the item; its answer comes to `registered` on the tray's thread.
  int register_item() {
    return sd_bus_call_method_async(bus, nullptr, kWatcher, "/StatusNotifierWatcher", kWatcher,
                                    "RegisterStatusNotifierItem", registered, this, "s", service.c_str());
  }
  static int registered(sd_bus_message* reply, void*, sd_bus_error*) {
    if (const sd_bus_error* refused = sd_bus_message_get_error(reply))
      log::warn(kTrayTarget, bus_error("the tray refused the icon", -sd_bus_message_get_errno(reply), *refused).full());
    return 0;
  }
  // A tray that starts after the service (the usual order at sign-in) or restarts takes the
  // watcher's name afresh; each new owner is asked to show the item.
  static int watcher_changed(sd_bus_message* message, void* self, sd_bus_error*) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &before, &after) < 0 || std::string_view(name) != kWatcher ||
        *after == '\0')
      return 0;
    if (const int r = static_cast<Impl*>(self)->register_item(); r < 0)
      log::warn(kTrayTarget, bus_error("cannot ask the tray to show the icon", r).full());
    return 0;
  }

  static int string_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                             sd_bus_error*) {
    const std::string_view name = property;
    const char* value = name == "Category" ? "ApplicationStatus"
                        : name == "Id"     ? "yarro-wells"
                        : name == "Title"  ? "Yarro Wells"
                        : name == "Status" ? "Active"
                        : name == "IconName" ? kIcon
                                             : "";
    return sd_bus_message_append(reply, "s", value);
  }
  static int tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    const std::string text(kTrayTooltip);
    return sd_bus_message_append(reply, "(sa(iiay)ss)", kIcon, 0, text.c_str(), "");
  }
  static int no_pixmaps(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "a(iiay)", 0);
  }
  static int no_window(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }
  static int not_a_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
  }
  static int no_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", "/NO_DBUSMENU");
  }
  // Left click (Activate) and right click (ContextMenu) open the panel; there is no menu.
  static int open(sd_bus_message* message, void* self, sd_bus_error*) {
    static_cast<Impl*>(self)->open_panel();
    return sd_bus_reply_method_return(message, "");
  }
  static int ignore(sd_bus_message* message, void*, sd_bus_error*) { return sd_bus_reply_method_return(message, ""); }

  void run() {
    for (;;) {
      int processed = 0;
      while ((processed = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (processed < 0) return;  // the bus went away: the icon goes with it
      pollfd waits[2] = {{.fd = sd_bus_get_fd(bus), .events = static_cast<short>(sd_bus_get_events(bus)), .revents = 0},
                         {.fd = stop.get(), .events = POLLIN, .revents = 0}};
      std::uint64_t usec = 0;
      int timeout = -1;
      if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) timeout = 1000;
      if (::poll(waits, 2, timeout) < 0 && errno != EINTR) return;
      if (waits[1].revents != 0) return;
    }
  }
};

namespace {

const sd_bus_vtable kItemTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", TrayIcon::Impl::string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", TrayIcon::Impl::string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", TrayIcon::Impl::string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", TrayIcon::Impl::string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", TrayIcon::Impl::no_window, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", TrayIcon::Impl::string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", TrayIcon::Impl::no_pixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", TrayIcon::Impl::string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", TrayIcon::Impl::string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", TrayIcon::Impl::tooltip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", TrayIcon::Impl::not_a_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", TrayIcon::Impl::no_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", TrayIcon::Impl::open, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", TrayIcon::Impl::open, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", TrayIcon::Impl::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", TrayIcon::Impl::ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TrayIcon>> TrayIcon::start(std::function<void()> open_panel) {
  auto impl = std::make_unique<Impl>();
  impl->open_panel = std::move(open_panel);
  auto bus = open_session_bus();
  if (!bus) return std::unexpected(std::move(bus.error()));
  impl->bus = bus->release();
  impl->service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  int r = sd_bus_request_name(impl->bus, impl->service.c_str(), 0);
  if (r < 0) return std::unexpected(bus_error("cannot take the name " + impl->service, r));
  if (r = sd_bus_add_object_vtable(impl->bus, &impl->slot, kItemPath, kItemInterface, kItemTable, impl.get()); r < 0)
    return std::unexpected(bus_error("cannot offer the tray icon", r));
  // Watched before the first look, so a tray that starts in between is not missed.
  const std::string changes = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                              kWatcher + "'";
  if (r = sd_bus_add_match(impl->bus, &impl->watch, changes.c_str(), Impl::watcher_changed, impl.get()); r < 0)
    return std::unexpected(bus_error("cannot watch for the tray", r));
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  r = sd_bus_call_method(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", &error, &reply, "s", kWatcher);
  if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (r < 0) return std::unexpected(bus_error("cannot look for the tray", r));
  if (!owned) log::info(kTrayTarget, "no tray on the session bus yet; the icon is shown once one starts");
  else if (r = impl->register_item(); r < 0) return std::unexpected(bus_error("cannot ask the tray to show the icon", r));
  impl->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop) return fail("cannot start the tray icon");
  Impl* running = impl.get();
  impl->thread = std::thread([running] { running->run(); });
  return std::make_unique<TrayIcon>(std::move(impl));
}

TrayIcon::~TrayIcon() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop.get(), &one, sizeof one);
  impl_->thread.join();
}

const std::string& TrayIcon::service() const { return impl_->service; }

}  // namespace yw::daemon::host
