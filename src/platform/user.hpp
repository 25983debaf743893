// user.hpp: who the signed-in owner is, as the service names them to its clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yw::platform {

// The account's full name: the first comma-separated field of the passwd entry's GECOS
// field, trimmed; else the login name. Nothing when the account has no entry and USER is
// unset. Read from the system on every call: call it once.
std::optional<std::string> user_display_name();

// The rule above for one entry's GECOS field and login name, as valid UTF-8.
std::optional<std::string> display_name_of(std::string_view gecos, std::string_view login);

}  // namespace yw::platform
