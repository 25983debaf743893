// env.hpp: the search path agent programs are found on and run with. The service starts
// in the background, without the user's shell, so PATH is completed with the folders where
// these programs are usually installed. Works on the map it is given, never on our own.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/environment.hpp"

namespace yw::agent::env {

// The first folder of the map's PATH (split at ":", empty pieces skipped) holding `name` as
// an executable file, returned as folder joined with `name`, not resolved.
std::optional<std::filesystem::path> which(std::string_view name, const platform::Environment& env);

// Where npm puts the programs of global packages: the "bin" folder of npm's prefix, taken
// from npm_config_prefix (any letter case, as npm reads it), else from the "prefix" line of
// ~/.npmrc. Nothing when neither names an absolute folder.
std::optional<std::filesystem::path> npm_global_bin(const platform::Environment& env);

// `env` with the usual program folders appended to PATH where missing: ~/.local/bin, the
// npm global folder, /usr/local/bin, /usr/bin and /bin. The existing PATH keeps its text.
platform::Environment provider_path(platform::Environment env);

}  // namespace yw::agent::env
