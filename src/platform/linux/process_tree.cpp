/*
 * Finds processes through /proc and ends them with SIGKILL, chosen by parentage, by an environment
 * entry or by session. A scan walks the directory, keeps the names that parse as pids, and reads
 * their stat or environ text; a process that vanishes midway reads as absent and not as an error.
 * Because the kernel reuses pids, waiting and session kills also compare start times, so a later
 * process under the same number is told apart. The reaping at the end collects adopted children,
 * and takes the spawn registry's mutex so that registered ones are left alone.
 */
#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/spawn_registry.hpp"

namespace yw::platform {
namespace {

template <class Number>
std::optional<Number> number_of(std::string_view text) {
  // The whole text must be one number that fits the type: "12" parses, while "", "12a", "-1" for
  // an unsigned type and an overflowing value all give none.
  Number value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Doubles as the filter for directory names: "1234" passes, while "self", "." and ".." are
// refused.
std::optional<std::uint32_t> parse_pid(std::string_view text) { return number_of<std::uint32_t>(text); }

// The fields of /proc/<pid>/stat after the command name: "pid (comm) state ppid ...". The
// name may hold spaces and parentheses, so fields are counted after its last ')'.
std::optional<std::string> stat_after_name(std::string_view pid) {
  std::string path = "/proc/" + std::string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One read is enough, since the command name is short and no field past the 22nd is used.
  char buffer[1024];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buffer, static_cast<std::size_t>(n));
  auto close = stat.rfind(')');
  // Skips the parenthesis and the space after it: "7 (a) b) S 1 7 7" gives "S 1 7 7". A line that
  // ends at the name is refused.
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  return std::string(stat.substr(close + 2));  // "state ppid ..."
}

// Field `index` (0: the state) of what stat_after_name gives.
std::optional<std::string_view> stat_field(std::string_view fields, std::size_t index) {
  // In "S 1 7 9" index 1 is the parent, 1, and index 3 the session, 9. The last field needs no
  // space after it. The result points into `fields`, so the caller must keep that string alive
  // while using it.
  for (std::size_t i = 0; i < index; ++i) {
    auto space = fields.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(space + 1);
  }
  return fields.substr(0, fields.find(' '));
}

std::optional<std::uint32_t> read_parent(std::string_view pid) {
  auto fields = stat_after_name(pid);
  if (!fields) return std::nullopt;
  auto parent = stat_field(*fields, 1);
  return parent ? parse_pid(*parent) : std::nullopt;
}

// The NUL-separated environment in /proc/<pid>/environ, as the process was started.
std::string read_environment(std::string_view pid) {
  std::string path = "/proc/" + std::string(pid) + "/environ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A process that ended, one we may not read and one with no environment all give the same empty
  // text.
  if (fd < 0) return {};
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (std::size_t{4} << 20)) break;  // no environment is this large
  }
  ::close(fd);
  return text;
}

// Each "NAME=value" entry of an environment text, until `visit` returns true.
template <class Visit>
void each_entry(std::string_view rest, Visit visit) {
  // Entries end in NUL, so "A=1\0B=2\0" gives two visits and then an empty rest. A last entry cut
  // off before its NUL is visited too.
  while (!rest.empty()) {
    auto end = rest.find('\0');
    if (visit(rest.substr(0, end))) return;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

bool environment_holds(std::string_view pid, std::string_view entry) {
  bool held = false;
  // The temporary text lives until the call returns, which is as long as the views into it are
  // used. The assignment both records the match and stops the walk. Entries are compared whole, so
  // "A=1" does not match "A=12".
  each_entry(read_environment(pid), [&](std::string_view e) { return held = e == entry; });
  return held;
}

// Our children as the kernel lists them, per thread (an adopted orphan goes to any thread).
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (dirent* task = ::readdir(tasks)) {
    if (!parse_pid(task->d_name)) continue;
    std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::string_view rest(text);
    // The list reads like "12 34 ", so after 34 the rest is empty and the loop ends.
    while (!rest.empty()) {
      auto end = rest.find(' ');
      if (auto pid = parse_pid(rest.substr(0, end))) children.push_back(static_cast<pid_t>(*pid));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  ::closedir(tasks);
  return children;
}

}  // namespace

// Entries are read one after another and not as one snapshot, so a parent may be missing from the
// list or have changed since. Only failing to open /proc is an error.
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
  // The vector is result and work queue at once: the index walks it while children are appended
  // behind. With 20 a child of 10 and 30 a child of 20, root 10 gives 10, 20, 30, reversed to 30,
  // 20, 10. The root is included even when the listing lacks it.
  std::vector<std::uint32_t> order{root};
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::uint32_t parent = order[i];
    for (const auto& p : processes) {
      if (p.parent != parent || p.pid == parent) continue;
      // Keeps a pid from being queued twice, so the walk ends even if the listing, read while
      // processes came and went, holds a loop of parents.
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
  // To kill(), pid 0 means our own group and -1 every process we may signal, so 0 and 1 must not
  // reach the negation below. Our own pid and group are refused for the same reason: the signal
  // would hit us.
  if (pid <= 1 || pid == self || pid == own_group) return;

  // The listing comes first, while the parents still hold their children. Without it the
  // group and the root are still killed.
  std::vector<std::uint32_t> order{pid};
  if (auto processes = list_processes()) order = tree_kill_order(*processes, pid);
  for (std::uint32_t p : order) {
    // The root waits until its descendants have been signalled; we may be one of them and are
    // passed over.
    if (p == pid || p == self) continue;
    ::kill(static_cast<pid_t>(p), SIGKILL);
  }
  // The group signal also reaches members whose parent ended earlier and who no longer hang below
  // the root in the listing. It is sent only if the root leads its group; a failing getpgid gives
  // -1, which as unsigned matches no real pid.
  if (static_cast<std::uint32_t>(::getpgid(static_cast<pid_t>(pid))) == pid)
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::vector<std::uint32_t> marked_processes(std::string_view entry) {
  std::vector<std::uint32_t> found;
  // An empty entry would otherwise match a process whose environment has two NULs in a row.
  if (entry.empty()) return found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  const auto self = static_cast<std::uint32_t>(::getpid());
  while (dirent* item = ::readdir(dir)) {
    auto pid = parse_pid(item->d_name);
    if (!pid || *pid == self) continue;
    if (environment_holds(item->d_name, entry)) found.push_back(*pid);
  }
  ::closedir(dir);
  return found;
}

namespace {

// When a process started, from its stat fields after the name; none for one that ended,
// unless `ended_too`: a zombie keeps its start until it is reaped.
std::optional<std::uint64_t> start_ticks_of(std::string_view fields, bool ended_too = false) {
  auto state = stat_field(fields, 0);
  // The text starts at field 3, so field 22 has index 22 - 3 = 19. It counts clock ticks from boot
  // to the process's start.
  auto ticks = stat_field(fields, 19);  // field 22 of the whole line
  if (!state || !ticks || *state == "X" || (*state == "Z" && !ended_too)) return std::nullopt;
  return number_of<std::uint64_t>(*ticks);
}

}  // namespace

// None means missing, unreadable or ended, and a zombie counts as ended, so waiting on it does not
// depend on its parent reaping it.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  auto fields = stat_after_name(std::to_string(pid));
  if (!fields) return std::nullopt;
  return start_ticks_of(*fields);
}

std::vector<MarkedProcess> processes_with_variable(std::string_view name) {
  std::vector<MarkedProcess> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const uid_t user = ::getuid();
  // With the "=" in the prefix, a longer variable name that merely begins with `name` does not
  // match.
  const std::string prefix = std::string(name) + "=";
  while (dirent* item = ::readdir(dir)) {
    auto pid = parse_pid(item->d_name);
    if (!pid || *pid == self) continue;
    struct stat owner {};
    // Processes of other users are dropped before their environment is opened.
    if (::stat((std::string("/proc/") + item->d_name).c_str(), &owner) != 0 || owner.st_uid != user) continue;
    // Being optional, it tells a variable set to nothing, which is reported with an empty value,
    // from one that is not set.
    std::optional<std::string> value;
    each_entry(read_environment(item->d_name), [&](std::string_view e) {
      if (!e.starts_with(prefix)) return false;
      value = std::string(e.substr(prefix.size()));
      return true;
    });
    if (value) found.push_back({*pid, std::move(*value)});
  }
  ::closedir(dir);
  return found;
}

// Descendants of a marked process are killed as well, even if their own environment lacks the
// entry.
std::vector<std::uint32_t> kill_marked(std::string_view entry) { return kill_trees(marked_processes(entry)); }

std::vector<std::uint32_t> kill_trees(std::span<const std::uint32_t> roots) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<std::uint32_t> signalled;
  if (roots.empty()) return signalled;
  // One listing serves all roots. If it fails, the roots themselves are still signalled.
  auto processes = list_processes();
  for (std::uint32_t root : roots) {
    std::vector<std::uint32_t> order{root};
    if (processes) order = tree_kill_order(*processes, root);
    for (std::uint32_t p : order) {
      // Only pids whose signal was accepted are returned. Where the trees of two roots overlap, a
      // pid may appear twice.
      if (p > 1 && p != self && ::kill(static_cast<pid_t>(p), SIGKILL) == 0) signalled.push_back(p);
    }
  }
  return signalled;
}

std::vector<std::uint32_t> wait_ended(std::vector<std::uint32_t> pids, std::chrono::milliseconds limit) {
  // Each pid with the start it had at the first look, so a pid reused meanwhile counts as ended.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> running;
  for (std::uint32_t pid : pids)
    if (auto started = process_start_ticks(pid)) running.emplace_back(pid, *started);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // An ended process gives none and a reused pid another start; both differ from the stored
    // value and drop out. This runs before the deadline check, so even a zero limit looks once
    // more.
    std::erase_if(running, [](const auto& p) { return process_start_ticks(p.first) != p.second; });
    if (running.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::uint32_t> left;
  for (const auto& p : running) left.push_back(p.first);
  return left;
}

namespace {

std::optional<std::string> read_boot_id() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  // SessionMark's text form splits at spaces, so an id that holds one could not be read back.
  if (!std::getline(file, id) || id.empty() || id.find(' ') != std::string::npos) return std::nullopt;
  return id;
}

// Read once: the boot cannot change while this process runs.
const std::optional<std::string>& boot_id() {
  static const std::optional<std::string> id = read_boot_id();
  return id;
}

}  // namespace

std::string SessionMark::text() const { return boot + " " + std::to_string(id) + " " + std::to_string(started); }

std::optional<SessionMark> SessionMark::parse(std::string_view text) {
  // In "b 42 900" the spaces are at 1 and 4, so the id is the two characters from 2 and the start
  // is "900". An extra space lands in the middle part, which then fails to parse.
  const auto first = text.find(' '), second = text.rfind(' ');
  if (first == std::string_view::npos || first == 0 || second == first) return std::nullopt;
  auto id = number_of<std::uint32_t>(text.substr(first + 1, second - first - 1));
  auto started = number_of<std::uint64_t>(text.substr(second + 1));
  if (!id || !started || *id <= 1) return std::nullopt;
  return SessionMark{.boot = std::string(text.substr(0, first)), .id = *id, .started = *started};
}

std::optional<SessionMark> session_mark(std::uint32_t leader) {
  const auto& boot = boot_id();
  auto fields = stat_after_name(std::to_string(leader));
  if (!boot || !fields) return std::nullopt;
  // A leader that has ended but is not yet reaped still gives a mark, since its session may have
  // living members.
  auto started = start_ticks_of(*fields, true);
  auto session = stat_field(*fields, 3);
  // A process that does not lead a session has another session number here and gets no mark.
  if (!started || !session || number_of<std::uint32_t>(*session) != leader) return std::nullopt;
  return SessionMark{.boot = *boot, .id = leader, .started = *started};
}

std::vector<std::uint32_t> kill_session(const SessionMark& mark) {
  std::vector<std::uint32_t> signalled;
  // A boot id that could not be read equals no mark's, so nothing is killed then. After a restart,
  // pids and ticks start over and an old mark means nothing.
  if (mark.id <= 1 || boot_id() != mark.boot) return signalled;
  // The leader's pid cannot be given out again while its session has a member; held by
  // another process, it has been, so what is in that session now is not the mark's.
  if (auto leader = process_start_ticks(mark.id); leader && *leader != mark.started) return signalled;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return signalled;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const uid_t user = ::getuid();
  while (dirent* item = ::readdir(dir)) {
    auto pid = parse_pid(item->d_name);
    if (!pid || *pid == self) continue;
    struct stat owner {};
    if (::stat((std::string("/proc/") + item->d_name).c_str(), &owner) != 0 || owner.st_uid != user) continue;
    auto fields = stat_after_name(item->d_name);
    if (!fields) continue;
    auto session = stat_field(*fields, 3);
    auto started = start_ticks_of(*fields);
    // Members descend from the leader, so one that started before it cannot belong to the marked
    // session. Zombies have no start here and are skipped.
    if (!session || number_of<std::uint32_t>(*session) != mark.id || !started || *started < mark.started) continue;
    if (::kill(static_cast<pid_t>(*pid), SIGKILL) == 0) signalled.push_back(*pid);
  }
  ::closedir(dir);
  return signalled;
}

void reap_orphans() {
  auto& registry = internal::spawn_registry();
  for (pid_t pid : own_children()) {
    // Held through the wait below, so code that takes the same mutex cannot register this pid
    // between the check and the reaping. A registered child keeps its exit status for whoever
    // spawned it.
    std::lock_guard lock(registry.mutex);
    if (registry.pids.contains(pid)) continue;
    // WNOHANG leaves a child that is still running alone; a later round finds it again.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }
}

Result<void> become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return fail("cannot adopt orphaned helpers", Error(std::strerror(errno)));
  // Later calls set the flag again but start no second thread. A failed prctl returns before this
  // point, so a later call can still start it.
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        reap_orphans();
      }
    }).detach();
  });
  return {};
}

}  // namespace yw::platform
