// git_snapshot.hpp: the git layer of the turn file changes. A work tree is written into a
// private tree object through a temporary index, and two such trees are compared, without
// touching the repository's own index, refs or hooks and without running any filter, hook or
// external program the repository names. Blocking code: for the blocking pool only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/turn_changes.hpp"
#include "protocol/turn_summary.hpp"

namespace yw::daemon::changes {

using Deadline = std::chrono::steady_clock::time_point;

// One blocking job's budget, shared by all its git commands.
inline constexpr std::chrono::seconds kGitJobLimit{12};
inline constexpr std::size_t kMaxStatusPaths = 3000;
inline constexpr std::uintmax_t kMaxSnapshotFile = 4 * 1024 * 1024;
inline constexpr std::uintmax_t kMaxSnapshotTotal = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRoots = 8;
inline constexpr std::size_t kMaxListedFiles = 200;

// What a comparison of baselines with the present found.
struct TreeDiff {
  std::vector<protocol::ChangedFile> files{};
  std::uint32_t unknown = 0;  // changed files that could not be described
  bool complete = false;
  friend bool operator==(const TreeDiff&, const TreeDiff&) = default;
};

// One record of diff-tree: in name-status mode `value` is the status ("M", "R100"); in numstat
// mode the added and removed counts joined by a TAB.
struct DiffEntry {
  std::string value{};
  std::string path{};  // the new path of a rename or copy
  std::optional<std::string> old_path{};
  friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};

enum class DiffMode { kNameStatus, kNumstat };

// Extra configuration for one git command, passed through GIT_CONFIG_COUNT/KEY/VALUE, so a
// key is never parsed out of a "-c" argument.
using GitConfig = std::vector<std::pair<std::string, std::string>>;

// Runs "git -c core.fsmonitor=false -c core.hooksPath=/dev/null --literal-pathspecs -C
// <folder> <args>" with GIT_OPTIONAL_LOCKS=0, GIT_TERMINAL_PROMPT=0 and, when given,
// GIT_INDEX_FILE. Standard input is `input` or empty; standard error is discarded. The output
// only when git ended by itself with code 0 before the deadline; a git still running at the
// deadline is killed. A passed deadline runs nothing.
std::optional<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                   const std::optional<std::filesystem::path>& index,
                                   const std::optional<std::string>& input, Deadline deadline,
                                   const GitConfig& config = {});

// The configuration that switches off every filter driver the repository's configuration
// names (clean, smudge and long-running process commands), so reading the work tree runs
// nothing of the repository's. None when the configuration cannot be read.
std::optional<GitConfig> disabled_filters(const std::filesystem::path& root, Deadline deadline);

// The work tree root of the repository holding `path` (the nearest existing folder at or
// above it). None outside any repository or when git fails.
std::optional<std::string> repo_root(const std::filesystem::path& path, Deadline deadline);

// The work tree as a tree object, written through a temporary index ("yw-index-<uuid>" in
// the temporary folder, removed with its lock file on every way out).
std::optional<protocol::Baseline> snapshot_tree(const std::filesystem::path& root, Deadline deadline);

std::optional<std::vector<DiffEntry>> diff_tree(const std::filesystem::path& root, DiffMode mode,
                                                std::string_view base_tree, std::string_view new_tree,
                                                Deadline deadline);

// The files that differ between `base` and a fresh snapshot of the root.
std::optional<TreeDiff> git_diff_stats(const std::filesystem::path& root, const protocol::Baseline& base,
                                       Deadline deadline);

struct FoundBaselines {
  protocol::BaselineRoots roots{};
  bool incomplete = false;
};

// Finds and snapshots the repositories of `candidates` not among `known`. Only folders inside
// `agent_folder` (or its ancestors, for the repository that holds it) are looked at, and only
// roots inside it or holding it are taken; others mark the result incomplete. Sets its own
// deadline.
FoundBaselines find_baselines(const std::vector<std::filesystem::path>& candidates,
                              const std::set<std::filesystem::path>& known,
                              const std::filesystem::path& agent_folder);

// Compares every root with its baseline: files sorted by root and path, at most 200 listed.
// Sets its own deadline.
TreeDiff diff_roots(const protocol::BaselineRoots& roots, bool incomplete);

}  // namespace yw::daemon::changes
