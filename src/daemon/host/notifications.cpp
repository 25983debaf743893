#include "daemon/host/notifications.hpp"

#include <thread>

#include "core/log.hpp"
#include "daemon/host/session_bus.hpp"

namespace yw::daemon::host {

namespace {

constexpr std::string_view kNotificationsTarget = "yarro_wells::windows";
constexpr std::uint64_t kCallLimitUsec = 10'000'000;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

Result<std::uint32_t> send_notification(std::string_view title, std::string_view body) {
  auto bus = open_session_bus();
  if (!bus) return std::unexpected(std::move(bus.error()));
  sd_bus_set_method_call_timeout(bus->get(), kCallLimitUsec);
  const std::string app(kNoticeTitle), summary(title), text = xml_escape(body);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // No actions, no hints, the server's own expiry.
  int r = sd_bus_call_method(bus->get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i", app.c_str(),
                             std::uint32_t{0}, kDesktopIcon, summary.c_str(), text.c_str(), 0, 0, std::int32_t{-1});
  std::uint32_t id = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
  sd_bus_message_unref(reply);
  if (r < 0) {
    Error refused = bus_error("the notification server refused it", r, error);
    sd_bus_error_free(&error);
    return std::unexpected(std::move(refused));
  }
  sd_bus_error_free(&error);
  return id;
}

void show_toast(std::string_view title, std::string_view body) {
  if (auto sent = send_notification(title, body); !sent)
    log::debug(kNotificationsTarget, "toast not shown: " + sent.error().full());
}

bool ScreenWatchNotice::record(Clock::time_point now) {
  std::lock_guard hold(lock_);
  const bool due = !last_ || now - *last_ > kScreenWatchQuiet;
  last_ = now;
  return due;
}

bool ScreenWatchNotice::announce(Clock::time_point now) {
  if (!record(now)) return false;
  try {
    std::thread([] { show_toast(kNoticeTitle, kScreenWatchText); }).detach();
  } catch (const std::system_error& e) {
    // The picture does not wait for the notice.
    log::debug(kNotificationsTarget, std::string("toast not shown: cannot start its thread: ") + e.what());
  }
  return true;
}

void announce_screen_watch() {
  static ScreenWatchNotice notice;
  notice.announce(ScreenWatchNotice::Clock::now());
}

}  // namespace yw::daemon::host
