/*
 * Runs TrayIcon against a private D-Bus daemon, with the test itself playing the desktop's tray,
 * and also with no bus at all. The tray side has no thread of its own: its handler runs only
 * inside sd_bus_process, so each test must pump that connection until a name arrives or a deadline
 * passes. That is also why Watcher needs no lock. What the item registered is then compared with
 * service() and used as the address for calls back to it.
 */
#include "daemon/host/tray.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/host/test_support.hpp"

namespace yw::daemon::host {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;

// Opens a client connection to the bus at `address`, or gives nullptr when it cannot start. The
// caller owns the reference. Without set_bus_client the connection would be a plain peer link,
// with no unique name and no way to request one.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  sd_bus_new(&bus);
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// Stands in for the desktop's tray: owns the watcher's name and keeps what registers.
struct Watcher {
  std::string registered;
  // Static because sd-bus takes a plain function pointer; `self` is the Watcher given when the
  // table was added. `name` points into the message, so it is copied out. An empty `registered`
  // means nothing has come yet.
  static int add(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    static_cast<Watcher*>(self)->registered = name ? name : "";
    return sd_bus_reply_method_return(m, "");
  }
};

const sd_bus_vtable kWatcherTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", Watcher::add, 0),
    SD_BUS_VTABLE_END,
};

TEST(TrayIcon, AbsentWithoutASessionBus) {
  // Both variables a session bus is usually found through are overridden, so a bus on the
  // developer's own desktop cannot make this test fail.
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto tray = TrayIcon::start([] {});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().message(), "no session bus");
}

// A desktop's tray, started on `bus`: it takes the watcher's name and keeps what registers.
struct TrayHost {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  Watcher watcher;
  explicit TrayHost(const std::string& address) : bus(connect(address)) {
    if (bus == nullptr) return;
    // The object is added before the name is requested, so whoever sees the name appear finds the
    // method already there. The table keeps the address of `watcher`, so a TrayHost must stay
    // where it was built.
    sd_bus_add_object_vtable(bus, &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kWatcherTable,
                             &watcher);
    sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0);
  }
  ~TrayHost() {
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
  // What registered within `limit`, answering the bus meanwhile.
  std::string registered(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (bus != nullptr && watcher.registered.empty() && std::chrono::steady_clock::now() < deadline) {
      // sd_bus_process returns 0 when nothing is left to do; only then does it sleep, for at most
      // 100 ms, so that the deadline is looked at again.
      if (sd_bus_process(bus, nullptr) == 0) sd_bus_wait(bus, 100000);
    }
    return watcher.registered;
  }
};

// At sign-in the tray often starts after the service, and a tray may restart: the icon is
// registered with each watcher that appears.
TEST(TrayIcon, RegistersWithAWatcherThatStartsLaterAndAgainWhenItRestarts) {
  PrivateBus bus;
  if (!bus.up()) GTEST_SKIP() << "dbus-daemon is not installed";
  auto tray = TrayIcon::start([] {});
  ASSERT_TRUE(tray) << tray.error().full();
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    // Destroyed at the end of each round, which closes the connection and frees the name; the
    // second round is thereby a restart.
    TrayHost host(bus.address());
    ASSERT_NE(host.bus, nullptr);
    EXPECT_EQ(host.registered(10s), (*tray)->service());
  }
}

TEST(TrayIcon, RegistersWithTheWatcherAndClicksOpenThePanel) {
  PrivateBus bus;
  if (!bus.up()) GTEST_SKIP() << "dbus-daemon is not installed";
  sd_bus* tray_host = connect(bus.address());
  ASSERT_NE(tray_host, nullptr);
  Watcher watcher;
  sd_bus_slot* slot = nullptr;
  ASSERT_GE(sd_bus_add_object_vtable(tray_host, &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                     kWatcherTable, &watcher), 0);
  ASSERT_GE(sd_bus_request_name(tray_host, "org.kde.StatusNotifierWatcher", 0), 0);

  std::atomic<int> opened{0};
  std::optional<Result<std::unique_ptr<TrayIcon>>> tray;
  std::thread starter([&] { tray = TrayIcon::start([&] { ++opened; }); });
  // The watcher answers the registration from here while the tray starts.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (watcher.registered.empty() && std::chrono::steady_clock::now() < deadline) {
    if (sd_bus_process(tray_host, nullptr) == 0) sd_bus_wait(tray_host, 100000);
  }
  // Joined before `tray` is read, since the starter thread writes it.
  starter.join();
  ASSERT_TRUE(tray && *tray) << (tray && !*tray ? tray->error().full() : "");
  EXPECT_EQ(watcher.registered, (**tray)->service());

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* service = watcher.registered.c_str();
  ASSERT_GE(sd_bus_get_property(tray_host, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip",
                                &error, &reply, "(sa(iiay)ss)"), 0)
      << (error.message ? error.message : "");
  const char *icon = nullptr, *title = nullptr, *body = nullptr;
  ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), 0);
  sd_bus_message_read(reply, "s", &icon);
  // The icon pixmaps lie between the icon name and the title and must be stepped over to reach it.
  // The strings point into `reply`, so they are read before it is released.
  sd_bus_message_skip(reply, "a(iiay)");
  sd_bus_message_read(reply, "ss", &title, &body);
  EXPECT_EQ(std::string(title), "Paneli aç");
  sd_bus_message_unref(reply);

  for (const char* method : {"Activate", "ContextMenu", "SecondaryActivate"})
    ASSERT_GE(sd_bus_call_method(tray_host, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, &error,
                                 nullptr, "ii", 0, 0), 0) << method;
  EXPECT_EQ(opened.load(), 2);  // left and right clicks; the middle one does nothing

  tray->value().reset();
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(tray_host);
}

}  // namespace
}  // namespace yw::daemon::host
