// startup_task.hpp: the per-user task that starts the service at sign-in. On this system it
// is a systemd user unit; each user's units live in that user's own configuration folder, so
// one user never finds another's.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/environment.hpp"

namespace yw::platform {

inline constexpr std::string_view kStartupUnitName = "yarro-wells.service";

// The folder of the user's own units: $XDG_CONFIG_HOME/systemd/user when that is an absolute
// path, else $HOME/.config/systemd/user. Nothing when the environment names no absolute home.
std::optional<std::filesystem::path> user_unit_folder(const Environment& env);

struct StartupTask {
  std::filesystem::path unit_file;
};

// The registered start-at-sign-in unit, or nothing when it is not there (also when the
// folder cannot be named or read). A link counts when it leads to a regular file: that is
// how `systemctl --user link` registers a unit.
std::optional<StartupTask> find_startup_task(const Environment& env);
std::optional<StartupTask> find_startup_task();

}  // namespace yw::platform
