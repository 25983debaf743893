// commands.hpp: the bodies of the one-shot commands whose work belongs to other parts of the
// service (host integration, store and login, computer tools). The entry calls them after
// parsing and preparing the data folder; each returns success or the reason it failed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "daemon/config.hpp"
#include "store/store.hpp"

namespace yw::daemon {

// Asks the running service to open the panel in the default browser.
Result<void> open_panel(const std::filesystem::path& data_dir);
// Stores the new panel password and signs every device out.
Result<void> set_panel_password(const store::Store& store, std::string_view password);
// Registers the start at sign-in, starts the service and waits until it answers.
Result<void> install_at_sign_in(const std::filesystem::path& data_dir);
// Removes the start at sign-in and stops the running service of `data_dir`.
Result<void> uninstall_at_sign_in(const std::filesystem::path& data_dir);
// No command: makes sure the service is registered and running, then opens the setup page.
Result<void> default_action(const std::filesystem::path& data_dir);
// Serves the computer tools over MCP on standard input and output until the input ends.
Result<void> serve_mcp(bool read_only, const config::Config& config, const std::optional<std::string>& approval_handle);

}  // namespace yw::daemon
