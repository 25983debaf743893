// cgroup.hpp: cgroups of our own in the unified hierarchy, one for each child whose every
// descendant must be found again. A process may leave its session, its group and its
// environment, but not its cgroup. They are made below this process's own cgroup, which
// only root or a unit with delegation may change; elsewhere there are none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace yw::platform {

// Every cgroup we make is named with this and a name of the caller's.
inline constexpr std::string_view kCgroupPrefix = "yw-";

// The folder of this process's own cgroup in the unified hierarchy, when we may make cgroups
// below it; none where there is no such hierarchy or it is not ours to change.
std::optional<std::filesystem::path> own_cgroup_folder();

// Makes the cgroup kCgroupPrefix + `name` below our own (`name`: letters, digits and ".-_");
// its folder, or none where cgroups cannot be made.
std::optional<std::filesystem::path> make_cgroup(std::string_view name);

// Kills (SIGKILL) every process in the cgroup at `folder` and in those below it, and returns
// the pids it found there. Only a cgroup named as ours in a unified hierarchy is touched.
// Waits for nothing.
std::vector<std::uint32_t> kill_cgroup(const std::filesystem::path& folder);

// Removes the cgroup at `folder` with those below it when no process is left in them; false
// when one is (or it cannot be removed). Only a cgroup named as ours is touched.
bool remove_cgroup(const std::filesystem::path& folder);

// The names (less kCgroupPrefix) of the cgroups we made below our own, as they are now.
std::vector<std::string> own_cgroups();

}  // namespace yw::platform
