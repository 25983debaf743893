#include "platform/startup_task.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/text.hpp"
#include "platform/run.hpp"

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

namespace yw::platform {

namespace {

// Inside double quotes systemd reads C escapes; "%" starts a specifier and, in ExecStart,
// "$" a variable, so both are doubled.
std::string unit_quoted(std::string_view text, bool exec_line) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && exec_line) {
      out += "$$";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<fs::path> find_on_path(std::string_view name, const Environment& env) {
  auto it = env.find("PATH");
  if (it == env.end()) return std::nullopt;
  std::string_view rest = it->second;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

constexpr auto kSystemctlLimit = std::chrono::seconds(30);

}  // namespace

std::string startup_unit_text(const fs::path& executable, const fs::path& data_dir) {
  return "[Unit]\n"
         "Description=Yarro Wells\n"
         // Restarted however often it stops, as a sign-in task that runs again every minute.
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "Environment=" + unit_quoted("YARRO_WELLS_HOME=" + data_dir.string(), false) + "\n"
         "ExecStart=" + unit_quoted(executable.string(), true) + " serve\n"
         "Restart=always\n"
         "RestartSec=10\n"
         // The service puts each agent program and routine run in a cgroup of its own below
         // the unit's; a stop ends the service alone, and what a finished routine left running
         // is the owner's, as without systemd.
         "Delegate=yes\n"
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

Result<void> systemctl_user(const std::vector<std::string>& args, const Environment& env) {
  auto program = find_on_path("systemctl", env);
  if (!program) return fail("systemctl is not on the search path");
  SpawnOptions options{.program = *program, .args = {"--user"}, .cwd = {}, .env = env};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto ran = run_captured(std::move(options), kSystemctlLimit, 64 * 1024);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status.success()) return {};
  std::string said(text::trim(text::to_valid_utf8(ran->err)));
  std::string what = "systemctl --user";
  for (const std::string& arg : args) what += " " + arg;
  if (said.empty()) said = ran->status.kind == ExitStatus::Kind::kExited ? "exit status " + std::to_string(ran->status.value)
                                                                        : "killed by signal " + std::to_string(ran->status.value);
  return fail(what + " failed", Error(said));
}

Result<void> register_startup_task(const fs::path& executable, const fs::path& data_dir, const Environment& env) {
  auto folder = user_unit_folder(env);
  if (!folder) return fail("no home folder to keep the unit in");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail("cannot create " + folder->string(), Error(ec.message()));
  const fs::path unit = *folder / kStartupUnitName;
  const fs::path temporary = *folder / (std::string(kStartupUnitName) + ".tmp");
  // A unit that the manager did not take is put back as it was, so `open` never finds a unit
  // that nothing runs.
  std::optional<std::string> earlier;
  if (std::ifstream in(unit, std::ios::binary); in) earlier = std::string(std::istreambuf_iterator<char>(in), {});
  auto undo = [&](Error error) -> Result<void> {
    std::error_code ignored;
    if (earlier) std::ofstream(unit, std::ios::binary | std::ios::trunc) << *earlier;
    else fs::remove(unit, ignored);
    (void)systemctl_user({"daemon-reload"}, env);
    return std::unexpected(std::move(error));
  };
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << startup_unit_text(executable, data_dir);
    out.close();
    if (!out) return fail("cannot write " + temporary.string());
  }
  // Renamed into place, so systemd never reads half a unit.
  fs::rename(temporary, unit, ec);
  if (ec) return fail("cannot write " + unit.string(), Error(ec.message()));
  if (auto reloaded = systemctl_user({"daemon-reload"}, env); !reloaded) return undo(std::move(reloaded.error()));
  if (auto enabled = systemctl_user({"enable", std::string(kStartupUnitName)}, env); !enabled)
    return undo(std::move(enabled.error()));
  return {};
}

Result<void> remove_startup_task(const StartupTask& task, const Environment& env) {
  // A manager that cannot be reached does not keep the unit: its link goes by hand.
  if (!systemctl_user({"disable", std::string(kStartupUnitName)}, env)) {
    std::error_code ignored;
    fs::remove(task.unit_file.parent_path() / "default.target.wants" / kStartupUnitName, ignored);
  }
  std::error_code ec;
  fs::remove(task.unit_file, ec);
  if (ec) return fail("cannot delete " + task.unit_file.string(), Error(ec.message()));
  // The unit is gone as asked; a manager that is not running has nothing loaded to forget.
  (void)systemctl_user({"daemon-reload"}, env);
  return {};
}

}  // namespace yw::platform
