/*
 * Looks up programs on a PATH held in a map and builds a fuller PATH for agent programs.
 * provider_path splits the given PATH, appends the home, npm and system folders that are missing
 * and joins it again. The npm folder comes from the environment or, failing that, from ~/.npmrc.
 * Lookups that find nothing return an empty optional.
 */
#include "agent/env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace yw::agent::env {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The pointer refers into the map and is good only while that entry stays. Null means the name is
// absent, which differs from an empty value.
const std::string* find(const platform::Environment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  return it == env.end() ? nullptr : &it->second;
}

// Gives one piece more than there are separators, and keeps empty ones: "/a::/b:" becomes "/a",
// "", "/b", "". Empty text gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    auto end = text.find(separator);
    pieces.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::string_view trim_ascii(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// npm's prefix as written in ~/.npmrc ("prefix = ~/.npm-global"), if any.
std::optional<std::string> npmrc_prefix(const std::filesystem::path& home) {
  // If the file is missing or unreadable, the first getline fails and the result is nothing.
  std::ifstream file(home / ".npmrc");
  std::string line;
  std::optional<std::string> prefix;
  while (std::getline(file, line)) {
    std::string_view text = trim_ascii(line);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;
    auto eq = text.find('=');
    // The whole key must match, so a longer key that merely begins with prefix is ignored.
    if (eq == std::string_view::npos || trim_ascii(text.substr(0, eq)) != "prefix") continue;
    std::string_view value = trim_ascii(text.substr(eq + 1));
    // The length check keeps a lone quote character from being taken as both opening and closing
    // quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    prefix = std::string(value);  // the last line wins, as in npm
  }
  return prefix;
}

std::optional<std::filesystem::path> home_of(const platform::Environment& env) {
  const std::string* home = find(env, "HOME");
  if (home == nullptr || !std::filesystem::path(*home).is_absolute()) return std::nullopt;
  return std::filesystem::path(*home);
}

}  // namespace

std::optional<std::filesystem::path> which(std::string_view name, const platform::Environment& env) {
  const std::string* path = find(env, "PATH");
  if (path == nullptr || name.empty()) return std::nullopt;
  for (const auto& folder : split(*path, ':')) {
    // An empty piece would mean the current folder: the agent's project, never a place
    // to pick programs from.
    if (folder.empty()) continue;
    // The folder is used as written, so a relative PATH entry gives a relative result; callers
    // needing an absolute path must check.
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> npm_global_bin(const platform::Environment& env) {
  std::optional<std::string> prefix;
  for (const auto& [name, value] : env) {
    if (text::ascii_lowercase(name) == "npm_config_prefix" && !value.empty()) {
      prefix = value;
      break;
    }
  }
  auto home = home_of(env);
  // The file is read only when the environment named no prefix.
  if (!prefix && home) prefix = npmrc_prefix(*home);
  if (!prefix) return std::nullopt;
  std::filesystem::path folder(*prefix);
  if (prefix->starts_with("~/")) {
    if (!home) return std::nullopt;
    // With HOME=/h, "~/.npm-global" becomes /h/.npm-global and the result is /h/.npm-global/bin.
    // The "~/" is cut off because path joining does not expand it.
    folder = *home / prefix->substr(2);
  }
  // Also stops an empty prefix, which would otherwise yield the relative folder "bin".
  if (!folder.is_absolute()) return std::nullopt;
  return folder / "bin";
}

platform::Environment provider_path(platform::Environment env) {
  std::vector<std::string> extra;
  // Relative folders are left out: they would resolve inside the agent's project folder.
  if (auto home = home_of(env)) extra.push_back((*home / ".local" / "bin").string());
  if (auto npm = npm_global_bin(env)) extra.push_back(npm->string());
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"}) extra.emplace_back(folder);

  std::vector<std::string> pieces;
  if (const std::string* path = find(env, "PATH")) pieces = split(*path, ':');
  for (auto& folder : extra) {
    // Folders are compared as text, so "/usr/bin/" does not count as "/usr/bin". pieces grows as
    // it goes, so a folder that occurs twice in extra is added once.
    if (std::find(pieces.begin(), pieces.end(), folder) == pieces.end())
      pieces.push_back(std::move(folder));
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Joining with the separator used for splitting restores the old PATH exactly, empty pieces
    // included.
    if (i > 0) joined += ':';
    joined += pieces[i];
  }
  // env is this function's own copy, so the caller's map keeps its PATH.
  env["PATH"] = std::move(joined);
  return env;
}

}  // namespace yw::agent::env
