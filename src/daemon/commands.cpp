#include "daemon/commands.hpp"

#include "daemon/computer/mcp.hpp"
#include "daemon/http/password.hpp"
#include "daemon/host/launcher.hpp"
#include "daemon/host/sign_in.hpp"

namespace yw::daemon {

Result<void> open_panel(const std::filesystem::path& data_dir) { return host::signal_running_panel(data_dir, false); }

Result<void> set_panel_password(const store::Store& store, std::string_view password) {
  return auth::set_password(store, password);
}

Result<void> install_at_sign_in(const std::filesystem::path& data_dir) { return host::install(data_dir); }

Result<void> uninstall_at_sign_in(const std::filesystem::path& data_dir) { return host::uninstall(data_dir); }

Result<void> default_action(const std::filesystem::path& data_dir) { return host::open_command(data_dir); }

Result<void> serve_mcp(bool read_only, const config::Config& config, const std::optional<std::string>& approval_handle) {
  return computer::serve_stdio(read_only, config, approval_handle);
}

}  // namespace yw::daemon
