// paths.hpp: where the service keeps its state. Every command finds the data folder the
// same way, so the service, the CLI and the tray agree on one folder.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace yw::paths {

// YARRO_WELLS_HOME when set, else the home folder joined with ".yarro-wells". Creates nothing.
std::filesystem::path data_dir();
// USERPROFILE, else HOME, else "/"; used unchanged.
std::filesystem::path home_dir();
// data_dir(), created with its parents (mode 0700 for what we create). An empty
// YARRO_WELLS_HOME is the working folder itself: the files lie there, nothing is created.
Result<std::filesystem::path> ensure_data_dir();

std::filesystem::path config_file(const std::filesystem::path& data_dir);
std::filesystem::path db_file(const std::filesystem::path& data_dir);

// The absolute canonical form of an existing path, as valid UTF-8 text.
Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);

}  // namespace yw::paths
