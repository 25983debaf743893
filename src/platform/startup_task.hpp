// startup_task.hpp: the per-user task that starts the service at sign-in. On this system it
// is a systemd user unit; each user's units live in that user's own configuration folder, so
// one user never finds another's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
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

// The unit that runs `executable serve` for `data_dir`, started at sign-in (default.target)
// and restarted whenever it stops. Both paths are quoted and escaped, so no file name can add
// a directive, an argument, a variable or a specifier.
std::string startup_unit_text(const std::filesystem::path& executable, const std::filesystem::path& data_dir);

// Runs "systemctl --user ARGS…" (systemctl from the PATH of `env`, with `env` as its
// environment); fails with what it wrote on its error output.
Result<void> systemctl_user(const std::vector<std::string>& args, const Environment& env);

// Writes the unit (replacing an older one), reloads the user's units and enables it.
Result<void> register_startup_task(const std::filesystem::path& executable, const std::filesystem::path& data_dir,
                                   const Environment& env);
// Disables the unit, deletes its file and reloads the user's units.
Result<void> remove_startup_task(const StartupTask& task, const Environment& env);

}  // namespace yw::platform
