#include "daemon/commands.hpp"

#include "daemon/computer/mcp.hpp"
#include "daemon/http/password.hpp"
#include "daemon/host/launcher.hpp"
#include "daemon/host/sign_in.hpp"
#include "daemon/session/method_table.hpp"

namespace yw::daemon {

Result<void> open_panel(const std::filesystem::path& data_dir) { return host::signal_running_panel(data_dir, false); }

Result<void> set_panel_password(const store::Store& store, std::string_view password) {
  return auth::set_password(store, password);
}

Result<void> install_at_sign_in(const std::filesystem::path& data_dir) { return host::install(data_dir); }

Result<void> uninstall_at_sign_in(const std::filesystem::path& data_dir) { return host::uninstall(data_dir); }

Result<void> default_action(const std::filesystem::path& data_dir) { return host::open_command(data_dir); }

Result<void> serve_mcp(bool read_only, const config::Config& config, const std::optional<std::string>& approval_handle) {
  // The same peer gate as every client's call, for a peer that is the computer tools' server.
  auto gate = [](std::string_view method) { return !session::check_peer_method(session::Peer::mcp(), method); };
  return computer::serve_stdio(read_only, config, approval_handle, gate);
}

}  // namespace yw::daemon
