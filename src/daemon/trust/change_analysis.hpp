// change_analysis.hpp: what a permission request would touch. Tells the small, safe steps
// (an edit, a check command, a read inside the agent's folder) from the rest, whether a
// request would delete, and whether a project's dependency or tool configuration files changed
// since a time (a check command runs what they say). Answers only; nothing is stored or logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "json/value.hpp"
#include "protocol/permission_item.hpp"

namespace yw::daemon::changes {

enum class StepKind { kEdit, kTest, kRead };

// A shell command is a test step when the away rules count it as a harmless check.
std::optional<StepKind> classify_request(const protocol::PermissionItem& request,
                                         const std::filesystem::path& folder);

bool would_delete(const protocol::PermissionItem& request);
// Whether `path` lies inside `folder`, links followed, by whole components; reads the file
// system. Relative paths are taken from the folder; a path that cannot be placed is outside.
bool path_inside_folder(const std::filesystem::path& folder, std::string_view path);
bool all_paths_inside(const json::Value& value, const std::filesystem::path& folder);
bool asks_for_more_access(const json::Value& value);
bool edit_deletes_text(const json::Value& value);
bool mentions_deletion(std::string_view text);
bool is_dependency_file(const std::filesystem::path& path);
bool path_has_component(const std::filesystem::path& path, std::string_view name);

// True when a dependency or tool configuration file in the folder, below it (5 levels, bulky
// folders left out) or directly in one of its ancestors was modified at or after `since_ms`
// less 2 s, or when the scan cannot tell. Blocking.
bool dependency_files_changed_since(const std::filesystem::path& folder, std::int64_t since_ms);

// The scan on `blocking`; the caller bounds its own wait.
Task<bool> dependency_scan(std::filesystem::path folder, std::int64_t since_ms,
                           boost::asio::any_io_executor blocking);

}  // namespace yw::daemon::changes

namespace yw::daemon::file_changes {

// Every entry of a reported file change list is a plain add or update inside the folder.
bool all_plain_writes(const std::vector<json::Value>& entries, const std::filesystem::path& folder);

}  // namespace yw::daemon::file_changes
