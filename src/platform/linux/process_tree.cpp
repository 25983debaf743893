#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace yw::platform {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The parent from /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may
// hold spaces and parentheses, so fields are counted after its last ')'.
std::optional<std::uint32_t> read_parent(std::string_view pid) {
  std::string path = "/proc/" + std::string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buffer, static_cast<std::size_t>(n));
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 >= stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 4);  // skips ") S "
  return parse_pid(rest.substr(0, rest.find(' ')));
}

}  // namespace

Result<std::vector<ProcessEntry>> list_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail("cannot list processes", Error(std::strerror(errno)));
  std::vector<ProcessEntry> entries;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    // A process that ended while we listed is simply not there.
    if (auto parent = read_parent(entry->d_name)) entries.push_back({*pid, *parent});
  }
  ::closedir(dir);
  return entries;
}

std::vector<std::uint32_t> tree_kill_order(std::span<const ProcessEntry> processes,
                                           std::uint32_t root) {
  std::vector<std::uint32_t> order{root};
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::uint32_t parent = order[i];
    for (const auto& p : processes) {
      if (p.parent != parent || p.pid == parent) continue;
      if (std::find(order.begin(), order.end(), p.pid) != order.end()) continue;
      order.push_back(p.pid);
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

void kill_tree(std::uint32_t pid) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto own_group = static_cast<std::uint32_t>(::getpgrp());
  if (pid <= 1 || pid == self || pid == own_group) return;

  // The listing comes first, while the parents still hold their children. Without it the
  // group and the root are still killed.
  std::vector<std::uint32_t> order{pid};
  if (auto processes = list_processes()) order = tree_kill_order(*processes, pid);
  for (std::uint32_t p : order) {
    if (p == pid || p == self) continue;
    ::kill(static_cast<pid_t>(p), SIGKILL);
  }
  if (static_cast<std::uint32_t>(::getpgid(static_cast<pid_t>(pid))) == pid)
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace yw::platform
