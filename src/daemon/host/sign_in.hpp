// sign_in.hpp: the service's start at sign-in as a systemd user unit, and the commands around
// it: `install`, `uninstall`, and the launch action (the executable started without a
// command, as a desktop shortcut does). Blocking code on the command's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace yw::daemon::host {

inline constexpr std::uint16_t kDefaultPort = 7878;

// The port of the configuration's `listen`; 7878 when the file or the value does not read.
std::uint16_t configured_port(const std::filesystem::path& data_dir);

// One GET "/api/health" on 127.0.0.1: true when the answer holds "200" and "ok".
bool probe_health(std::uint16_t port);

// Makes sure the service answers, starting the unit when it does not; gives its port.
Result<std::uint16_t> start_supervised_task(const std::filesystem::path& data_dir);

// Ends the other copies of this executable that this user runs for the same data folder
// (the service, an `open` command, an agent's tools server); never this process.
void stop_other_instances(const std::filesystem::path& data_dir);

// The commands; each prints its own confirmation.
Result<void> install(const std::filesystem::path& data_dir);
Result<void> uninstall(const std::filesystem::path& data_dir);
Result<void> open_command(const std::filesystem::path& data_dir);

}  // namespace yw::daemon::host
