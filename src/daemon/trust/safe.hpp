// safe.hpp: whether a shell command is a harmless check (the project's tests, a linter, a
// type check) that may run without a decision while the owner is away. A test on the text
// and two folders only; nothing is run.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace yw::daemon::away::safe {

// True only for one of the known checks with listed flags and paths inside `project`, run in
// `cwd` (the project when none) inside `project`. Shell operators, redirections, substitutions,
// escapes, line breaks and "sudo" make any command unsafe; so does anything this cannot judge.
bool is_safe_command(std::string_view command, const std::filesystem::path& project,
                     const std::optional<std::filesystem::path>& cwd);

}  // namespace yw::daemon::away::safe
