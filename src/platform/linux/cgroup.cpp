#include "platform/cgroup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <string>

namespace yw::platform {
namespace {

namespace fs = std::filesystem;

// A field of /proc/self/mountinfo with its escapes ("\040" for a space) undone.
std::string unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (ec == std::errc() && end == field.data() + i + 4) {
        text.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    text.push_back(field[i]);
  }
  return text;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    auto space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

// Where our cgroup lies in the unified hierarchy's mount: its root there and its mount point.
std::optional<fs::path> find_own_folder() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::optional<std::string> own;
  for (std::string line; std::getline(cgroups, line);)
    if (line.starts_with("0::")) own = line.substr(3);
  if (!own || own->empty() || own->front() != '/' || own->ends_with(" (deleted)")) return std::nullopt;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto fields = fields_of(line);
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash < 5 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
    const std::string root = unescaped(fields[3]);
    std::string path = *own;
    if (root != "/") {
      if (!(path == root || path.starts_with(root + "/"))) continue;
      path.erase(0, root.size());
    }
    fs::path folder = fs::path(unescaped(fields[4])) / fs::path(path).relative_path();
    folder = folder.lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();
    // Children are moved in through the common ancestor: our own cgroup's process list.
    if (::access(folder.c_str(), W_OK) != 0 || ::access((folder / "cgroup.procs").c_str(), W_OK) != 0)
      return std::nullopt;
    return folder;
  }
  return std::nullopt;
}

bool is_ours(const fs::path& folder) {
  if (!folder.filename().string().starts_with(kCgroupPrefix)) return false;
  struct statfs info {};
  return ::statfs(folder.c_str(), &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC;
}

void read_pids(const fs::path& folder, std::set<std::uint32_t>& pids) {
  std::ifstream procs(folder / "cgroup.procs");
  for (std::string line; std::getline(procs, line);) {
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && end == line.data() + line.size() && pid > 1) pids.insert(pid);
  }
}

// `folder` and the cgroups below it, the deepest first.
std::vector<fs::path> subtree(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      for (fs::path& below : subtree(it->path())) found.push_back(std::move(below));
  found.push_back(folder);
  return found;
}

std::set<std::uint32_t> pids_in(const fs::path& folder) {
  std::set<std::uint32_t> pids;
  for (const fs::path& group : subtree(folder)) read_pids(group, pids);
  return pids;
}

}  // namespace

std::optional<fs::path> own_cgroup_folder() {
  static const std::optional<fs::path> folder = find_own_folder();
  return folder;
}

std::optional<fs::path> make_cgroup(std::string_view name) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") !=
                          std::string_view::npos)
    return std::nullopt;
  const auto own = own_cgroup_folder();
  if (!own) return std::nullopt;
  fs::path folder = *own / (std::string(kCgroupPrefix) + std::string(name));
  if (::mkdir(folder.c_str(), 0755) != 0) return std::nullopt;
  return folder;
}

std::vector<std::uint32_t> kill_cgroup(const fs::path& folder) {
  std::set<std::uint32_t> found;
  if (!is_ours(folder)) return {};
  const auto self = static_cast<std::uint32_t>(::getpid());
  found = pids_in(folder);
  found.erase(self);
  // cgroup.kill takes forks under way too; without it, rounds until nothing new appears.
  if (const int kill_fd = ::open((folder / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC); kill_fd >= 0) {
    const bool killed = ::write(kill_fd, "1", 1) == 1;
    ::close(kill_fd);
    if (killed) return {found.begin(), found.end()};
  }
  for (int round = 0; round < 50; ++round) {
    std::set<std::uint32_t> now = pids_in(folder);
    now.erase(self);
    if (now.empty()) break;
    for (std::uint32_t pid : now) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      found.insert(pid);
    }
  }
  return {found.begin(), found.end()};
}

bool remove_cgroup(const fs::path& folder) {
  if (!is_ours(folder)) return false;
  bool removed = true;
  for (const fs::path& group : subtree(folder))
    if (::rmdir(group.c_str()) != 0 && errno != ENOENT) removed = false;
  return removed;
}

std::vector<std::string> own_cgroups() {
  std::vector<std::string> names;
  const auto own = own_cgroup_folder();
  if (!own) return names;
  std::error_code ec;
  for (fs::directory_iterator it(*own, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kCgroupPrefix) && it->is_directory(ec)) names.push_back(name.substr(kCgroupPrefix.size()));
  }
  return names;
}

}  // namespace yw::platform
