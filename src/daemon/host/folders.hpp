// folders.hpp: which folders clients may browse (the home folder and the known project
// folders, the allowed roots), which are too broad to work in, and the two browsing
// operations behind fs.list_dir and fs.search_dirs. Blocking: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "protocol/dir_listing.hpp"
#include "store/store.hpp"

namespace yw::daemon::system {

// A search examines at most this many folder entries in all.
inline constexpr std::size_t kSearchEntryLimit = 40000;
inline constexpr std::size_t kSearchDepth = 5;

// "~" and "~/x" name the home folder and x inside it; "~x" is x inside the home folder too,
// not another user's home. Any other text is a path as it stands.
std::filesystem::path expand_home(std::string_view text);

// Whether `path` lies at or below `root`, on whole components.
bool starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical home folder first, then the known project folders not inside an earlier one.
Result<std::vector<std::filesystem::path>> allowed_roots(const store::Store& store);

// The canonical form of `path` when it lies inside one of `roots`. Links are resolved first,
// so a link that leads out of every root is refused.
Result<std::filesystem::path> ensure_allowed(const std::filesystem::path& path,
                                             const std::vector<std::filesystem::path>& roots);

// The first ordinary component of `path` (root, ".", ".." skipped), its bytes that are not
// UTF-8 replaced by U+FFFD, in lower case; none when it has no ordinary component.
std::optional<std::string> first_path_component(const std::filesystem::path& path);

// True for folders too broad to work in: "/", the ancestors of home, the data folder and
// what is inside it, home's Library and AppData, and system folders. Never fails.
bool is_too_broad_folder(const std::filesystem::path& path);

// One entry of a folder being listed, or nothing when it is skipped.
std::optional<protocol::DirEntry> list_entry(const std::filesystem::path& entry,
                                             const std::vector<std::filesystem::path>& roots);

Result<protocol::DirListing> list_dir(const store::Store& store, std::optional<std::string_view> path);

// `limit` is already clamped by the caller.
Result<std::vector<protocol::DirEntry>> search_dirs(const store::Store& store, std::string_view query,
                                                    std::optional<std::string_view> root, std::size_t limit);

}  // namespace yw::daemon::system
