#include "platform/startup_task.hpp"

namespace yw::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_value(const Environment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end() || it->second.empty()) return std::nullopt;
  fs::path path(it->second);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<fs::path> user_unit_folder(const Environment& env) {
  // systemd ignores a relative XDG_CONFIG_HOME, as the XDG rules ask.
  if (auto config = absolute_value(env, "XDG_CONFIG_HOME")) return *config / "systemd" / "user";
  if (auto home = absolute_value(env, "HOME")) return *home / ".config" / "systemd" / "user";
  return std::nullopt;
}

std::optional<StartupTask> find_startup_task(const Environment& env) {
  auto folder = user_unit_folder(env);
  if (!folder) return std::nullopt;
  fs::path unit = *folder / kStartupUnitName;
  std::error_code ec;
  // status() follows links: a dangling link is no registered unit.
  if (!fs::is_regular_file(fs::status(unit, ec)) || ec) return std::nullopt;
  return StartupTask{.unit_file = std::move(unit)};
}

std::optional<StartupTask> find_startup_task() { return find_startup_task(user_environment()); }

}  // namespace yw::platform
