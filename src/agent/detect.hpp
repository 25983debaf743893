// detect.hpp: finding an agent program on this computer and asking for its version.
// Blocking (file system, a short child process): run where blocking is allowed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace yw::agent::detect {

inline constexpr std::chrono::milliseconds kVersionLimit = std::chrono::seconds(15);

// The program to run for `provider` ("claude", "codex" or an ACP agent id), or nothing when
// it is not installed. A configured path is used when anything exists there, with no
// search. ACP agents of the catalog are searched on PATH. Claude Code and Codex are looked
// for in ~/.local/bin (a file living there, or for Claude Code a link into
// ~/.local/share/claude/versions), then on PATH, then (Claude Code) in the editor
// extensions under the home folder. Only executable files count.
std::optional<std::filesystem::path> find_cli(std::string_view provider,
                                              const std::optional<std::filesystem::path>& configured,
                                              const platform::Environment& env);

// The first line that `program --version` prints, trimmed, run with exactly `env`. Nothing
// when it cannot start, exits other than 0, prints nothing or does not finish within
// `limit`; a program still running then is killed with its tree.
std::optional<std::string> cli_version(const std::filesystem::path& program,
                                       const platform::Environment& env,
                                       std::chrono::milliseconds limit = kVersionLimit);

}  // namespace yw::agent::detect
