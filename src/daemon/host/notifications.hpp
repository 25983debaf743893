// notifications.hpp: notices on the computer itself, as desktop notifications
// (org.freedesktop.Notifications on the session bus). The one the service shows tells the
// person at the computer that a phone is looking at the screen; it is shown at most once in
// 30 seconds, however often a phone asks for pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace yw::daemon::host {

inline constexpr std::string_view kNoticeTitle = "Yarro Wells";
inline constexpr std::string_view kScreenWatchText = "Ekran bir telefondan izleniyor.";
inline constexpr auto kScreenWatchQuiet = std::chrono::seconds(30);

// "&", then "<", then ">" become their entities; quotes stay. Notification bodies are markup.
std::string xml_escape(std::string_view text);

// Sends one notification and gives the server's id for it.
Result<std::uint32_t> send_notification(std::string_view title, std::string_view body);
// As above, for callers that only show: a failure is logged at debug ("toast not shown: …").
void show_toast(std::string_view title, std::string_view body);

// When the screen-watch notice is due: the first time, and then only after more than 30
// seconds since the previous announcement (shown or not).
class ScreenWatchNotice final {
 public:
  using Clock = std::chrono::steady_clock;
  // Records `now`; true when a notice should be shown, in which case one is started on a
  // thread of its own.
  bool announce(Clock::time_point now);
  // The decision alone, without showing anything.
  bool record(Clock::time_point now);

 private:
  std::mutex lock_;
  std::optional<Clock::time_point> last_;
};

// The process's notice, for still frames and screen streams alike; returns at once.
void announce_screen_watch();

}  // namespace yw::daemon::host
