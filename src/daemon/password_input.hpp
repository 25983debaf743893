// password_input.hpp: how `set-password` gets the new password: all of standard input, or
// two entries typed on the terminal without echo.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace yw::daemon {

// Piped input without the line breaks at its end; every other character stays.
Result<std::string> password_from_input(std::string text);

// Reads all of `fd` and applies password_from_input.
Result<std::string> read_password_from(int fd);

// Prompts twice on the controlling terminal; both entries must match byte for byte.
Result<std::string> prompt_new_password();

}  // namespace yw::daemon
