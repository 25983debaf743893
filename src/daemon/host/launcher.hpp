// launcher.hpp: how other processes reach the running service to open the panel, signed in.
// The service listens on a Unix socket in its data folder, named from that folder, that only
// its own user may use (mode 0600, and the peer's uid checked with SO_PEERCRED). `open` and
// the launch action ask it to open the panel; the service mints a one-time ticket and starts
// the browser opener with "http://localhost:PORT/[setup]#ticket=…".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace yw::daemon::host {

// "YarroWellsPanel-" and the SHA-256 of the data folder's canonical path, in lower-case hex.
Result<std::string> panel_socket_name(const std::filesystem::path& data_dir);

// The panel's address with a ticket; `setup` opens the setup page.
std::string panel_address(std::uint16_t port, bool setup, std::string_view ticket);

struct LauncherOptions {
  // A fresh ticket, or none once the service is stopping.
  std::function<std::optional<std::string>()> mint;
  std::uint16_t port = 0;  // the bound listener's, not the configured text's
  // Started with the panel's address as its only argument; looked up on PATH.
  std::filesystem::path opener = "xdg-open";
};

class PanelLauncher final {
 public:
  // Binds the socket and starts the thread that answers it.
  static Result<std::unique_ptr<PanelLauncher>> start(const std::filesystem::path& data_dir, LauncherOptions options);
  // Stops the thread and removes the socket, unless another service has taken its name.
  ~PanelLauncher();
  // The same, while the object stays for whoever still holds it; once only.
  void close();
  PanelLauncher(const PanelLauncher&) = delete;
  PanelLauncher& operator=(const PanelLauncher&) = delete;

  // Mints a ticket and starts the opener; false when either failed. Safe from any thread.
  bool open_panel(bool setup);

  struct Impl;
  explicit PanelLauncher(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The service's start-up step: once per process ("panel already started" the second time),
// kept until the process ends, with the tray icon when the desktop has a tray.
Result<void> start_panel_launcher(const std::filesystem::path& data_dir, LauncherOptions options);

// The service's stop step: no more requests on the socket, and the socket file leaves the
// data folder (the process may end before anything else would remove it).
void stop_panel_launcher();

// The command's side: asks the service of `data_dir` to open the panel, waiting at most five
// seconds. "cannot reach Yarro Wells" when no service listens; "cannot open the panel" when
// it did not answer that it opened it.
Result<void> signal_running_panel(const std::filesystem::path& data_dir, bool setup);

}  // namespace yw::daemon::host
