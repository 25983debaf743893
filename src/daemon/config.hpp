// config.hpp: the record of "config.toml", read once at start-up and read-only afterwards.
// Reading is strict (unknown keys and wrong kinds are refused with the line and column), and
// the file is only ever replaced whole, so a reader never sees half of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "daemon/providers_config.hpp"
#include "protocol/enums.hpp"

namespace yw::config {

using protocol::AccessMode;

inline constexpr std::string_view kDefaultPushGatewayUrl = "https://push.yarrowells.app";
inline constexpr std::string_view kDefaultUpdateUrl = "https://updates.yarrowells.app/download/latest.json";

// A default-constructed Config is the record of an absent or empty file.
struct Config {
  std::string listen = "127.0.0.1:7878";
  std::vector<std::string> allowed_hosts;
  bool trust_proxy_headers = true;
  std::uint32_t session_days = 30;
  std::uint64_t idle_agent_minutes = 60;
  AccessMode default_mode = AccessMode::kAuto;
  std::optional<AccessMode> routine_max_mode;
  std::optional<std::string> default_cwd;
  bool short_names_model = true;
  std::string push_gateway_url{kDefaultPushGatewayUrl};
  std::string ios_invite_url;
  bool auto_update = true;
  std::string update_url{kDefaultUpdateUrl};
  std::string update_key;
  bool computer_tools = true;
  std::vector<std::string> computer_tools_refuse_extra;
  ProvidersConfig providers;

  // Reads the file without writing anything; a missing file gives the defaults.
  static Result<Config> load(const std::filesystem::path& file);
  // Reads a whole file text; the error's message is the reader's, with the offending line.
  static Result<Config> from_toml(std::string_view text);
  // The record as TOML, keys in declaration order, absent values left out.
  std::string to_toml() const;

  bool operator==(const Config&) const = default;
};

std::string_view access_mode_text(AccessMode mode);

// What the configuration needs of the store. The store implements it; tests use a fake.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual Result<std::optional<std::string>> get_setting(std::string_view key) = 0;
  virtual Result<void> set_setting(std::string_view key, std::string_view value) = 0;
  // Whether any agent or paired device was ever recorded, archived and revoked ones included.
  virtual Result<bool> has_agents_or_devices() = 0;
};

// The setting that marks the one-time pinning of `default_mode` as done.
inline constexpr std::string_view kDefaultModeMigrated = "default_mode.migrated";

// The two comment lines that head a written file.
inline constexpr std::string_view kFileHeader =
    "# yarro-wells daemon configuration\n"
    "# Restart the daemon after editing (sign out and in, or run yarro-wells uninstall then install).\n";

// The start-up load: writes the default file when there is none, and once per store pins
// `default_mode` to full for installations that predate the auto default.
Result<Config> load_or_init(const std::filesystem::path& file, SettingsStore& store);

// Replaces `file` with `text` through a temporary file in the same folder and a rename.
Result<void> write_config_file(const std::filesystem::path& file, std::string_view text);

// The host part of a Host header value: "[::1]:7878" gives "[::1]", "localhost:7878" gives
// "localhost"; always a leading part of the input.
std::string_view host_without_port(std::string_view value);

}  // namespace yw::config
