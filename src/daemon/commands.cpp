#include "daemon/commands.hpp"

#include "daemon/http/password.hpp"

namespace yw::daemon {

Result<void> open_panel(const std::filesystem::path&) {
  return fail("cannot open the panel: the panel launcher is not built yet");
}

Result<void> set_panel_password(const store::Store& store, std::string_view password) {
  return auth::set_password(store, password);
}

Result<void> install_at_sign_in(const std::filesystem::path&) {
  return fail("cannot install: the start at sign-in is not built yet");
}

Result<void> uninstall_at_sign_in() { return fail("cannot uninstall: the start at sign-in is not built yet"); }

Result<void> default_action(const std::filesystem::path&) {
  return fail("cannot start Yarro Wells: the start at sign-in is not built yet");
}

Result<void> serve_mcp(bool, const config::Config&, const std::optional<std::string>&) {
  return fail("cannot serve the computer tools: the MCP server is not built yet");
}

}  // namespace yw::daemon
