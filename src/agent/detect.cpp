/*
 * Finds a provider's program on disk and reads the version it prints. A configured path settles
 * the matter first, catalog agents get a plain PATH search, and Claude Code and Codex go through
 * the home folder, PATH and editor folders in turn. Helpers report absence or a file system error
 * as nothing, so the search moves on instead of throwing. HOME and PATH come from the map passed
 * in, and no result is kept between calls.
 */
#include "agent/detect.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "agent/acp/catalog.hpp"
#include "agent/env.hpp"
#include "core/text.hpp"
#include "platform/run.hpp"

namespace yw::agent::detect {
namespace {

namespace fs = std::filesystem;

// The order is a priority: a match under an earlier editor folder wins, whatever version a later
// one holds.
constexpr std::string_view kEditorFolders[] = {".vscode",        ".vscode-insiders", ".cursor",
                                               ".windsurf",      ".vscode-server",   ".cursor-server"};
constexpr std::string_view kExtensionPrefix = "anthropic.claude-code-";

// stat follows links, so a link to a regular file passes. The file type check is needed because
// folders usually carry the execute bit too.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// canonical needs the whole path to exist; a dangling link or a link loop becomes nothing here.
std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// A relative or empty HOME is refused, since paths built on it would depend on this process's
// current folder.
std::optional<fs::path> home_of(const platform::Environment& env) {
  auto it = env.find("HOME");
  if (it == env.end() || !fs::path(it->second).is_absolute()) return std::nullopt;
  return fs::path(it->second);
}

// ~/.local/bin/<program>, when the file lives in that folder or, for Claude Code, links
// into its versions folder. Returned as built: the link keeps working across updates.
std::optional<fs::path> home_bin_candidate(const fs::path& home, std::string_view program,
                                           bool claude) {
  fs::path local = home / ".local" / "bin" / program;
  if (!is_executable_file(local)) return std::nullopt;
  auto real = real_path(local);
  if (!real) return std::nullopt;
  // Both sides are resolved, so a home reached through a link still matches: with /home/u linking
  // to /data/u, both parents become /data/u/.local/bin.
  if (real->parent_path() == real_path(local.parent_path())) return local;
  // The target must sit directly in the versions folder: versions/2.1.0 matches,
  // versions/2.1.0/claude does not. A versions folder that does not exist resolves to nothing and
  // equals no path.
  if (claude && real->parent_path() == real_path(home / ".local" / "share" / "claude" / "versions"))
    return local;
  return std::nullopt;
}

std::vector<fs::path> editor_candidates(const fs::path& home) {
  std::vector<fs::path> found;
  for (std::string_view editor : kEditorFolders) {
    std::vector<fs::path> versions;
    std::error_code ec;
    // A missing extensions folder sets ec and the loop is skipped; an error midway ends it but
    // keeps what was found. ec is fresh for each editor, so one failure does not stop the next.
    for (fs::directory_iterator it(home / editor / "extensions", ec), end; !ec && it != end;
         it.increment(ec)) {
      // The path is built without checking that the program is there; find_cli drops those that
      // fail its test.
      if (it->path().filename().string().starts_with(kExtensionPrefix))
        versions.push_back(it->path() / "resources" / "native-binary" / "claude");
    }
    // Directory order is unspecified, so sorting makes the choice repeatable. It is done per
    // editor to keep the editor priority.
    std::sort(versions.begin(), versions.end());
    found.insert(found.end(), versions.begin(), versions.end());
  }
  return found;
}

}  // namespace

std::optional<fs::path> find_cli(std::string_view provider,
                                 const std::optional<fs::path>& configured,
                                 const platform::Environment& env) {
  if (configured) {
    std::error_code ec;
    // The error code overload makes a location that cannot be examined count as absent instead of
    // throwing.
    if (fs::exists(*configured, ec)) return configured;
    return std::nullopt;
  }
  const bool claude = provider == "claude";
  if (!claude && provider != "codex") {
    // The program name can differ from the id: "cursor" is searched as "cursor-agent".
    auto entry = acp::known_agent(provider);
    if (!entry) return std::nullopt;
    return env::which(entry->command, env);
  }
  std::string_view program = claude ? "claude" : "codex";
  auto home = home_of(env);
  if (home) {
    if (auto local = home_bin_candidate(*home, program, claude)) return local;
  }
  std::vector<fs::path> candidates;
  if (auto on_path = env::which(program, env)) candidates.push_back(*on_path);
  if (claude && home) {
    auto editors = editor_candidates(*home);
    candidates.insert(candidates.end(), editors.begin(), editors.end());
  }
  for (const auto& candidate : candidates) {
    // PATH may hold relative folders, which env::which does not filter, so such a hit is dropped
    // here.
    if (!candidate.is_absolute() || !is_executable_file(candidate)) continue;
    // Unlike the home candidate, these are returned with links resolved; a candidate that cannot
    // be resolved gives way to the next.
    if (auto real = real_path(candidate)) return real;
  }
  return std::nullopt;
}

std::optional<std::string> cli_version(const fs::path& program, const platform::Environment& env,
                                       std::chrono::milliseconds limit) {
  auto run = platform::run_captured({.program = program, .args = {"--version"}, .env = env},
                                    limit, 64 * 1024);
  // Emptiness is tested on the raw output, so a program printing just spaces yields an empty
  // string, not nothing.
  if (!run || !run->status.success() || run->out.empty()) return std::nullopt;
  std::string_view out = run->out;
  // Without a line break find gives npos and substr takes the whole output.
  std::string_view first = out.substr(0, out.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::string line = text::to_valid_utf8(first);
  return std::string(text::trim(line));
}

}  // namespace yw::agent::detect
