// folder.hpp: whether a folder may be shared with another computer: an existing folder,
// not a whole disk, not the home folder or above it, and holding no secrets.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace yw::share {

// The folder's canonical path, or the first check it fails.
Result<std::filesystem::path> check_shared_folder(const std::filesystem::path& folder,
                                                  const std::filesystem::path& home);

}  // namespace yw::share
