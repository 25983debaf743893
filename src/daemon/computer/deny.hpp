// deny.hpp: the apps, windows and addresses that the computer tools never touch whatever the
// owner's consent says, and the classes of app they handle differently (browsers, settings).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.hpp"

namespace yw::daemon::computer {

struct DenySettings {
  std::vector<std::string> refuse_extra;  // normalised
  std::uint16_t service_port = 7878;
};

// Trimmed, trailing slashes dropped, the last path part, lower case, without ".app", ".exe"
// or ".desktop".
std::string normalize_app_name(std::string_view name);
DenySettings deny_settings(const config::Config& config);

bool is_off_limits(const DenySettings& settings, std::string_view name);
bool is_system_settings_app(std::string_view name);
bool is_browser(std::string_view name);
bool is_own_window_title(std::string_view title);
bool is_privacy_pane(std::string_view text);
bool is_forbidden_url(const DenySettings& settings, std::string_view address);

}  // namespace yw::daemon::computer
