// tray.hpp: the tray icon, as a StatusNotifierItem on the session bus. Only when a session bus
// is there; otherwise there is no icon, which is logged and is never a failed start-up. The
// item is registered with the watcher (the desktop's tray) at the start and again whenever a
// watcher takes its name: a tray that starts later, or restarts. A left or right click opens
// the panel.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace yw::daemon::host {

inline constexpr std::string_view kTrayTooltip = "Paneli aç";

class TrayIcon final {
 public:
  // The icon, offered on the bus and answered on a thread of its own; the error says why there
  // is none.
  static Result<std::unique_ptr<TrayIcon>> start(std::function<void()> open_panel);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The item's bus name, as registered with the watcher.
  const std::string& service() const;

  struct Impl;
  explicit TrayIcon(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace yw::daemon::host
