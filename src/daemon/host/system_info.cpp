#include "daemon/host/system_info.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <compare>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace yw::daemon::host {

namespace fs = std::filesystem;
using protocol::DiskInfo;
using protocol::ProcessInfo;

namespace {

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The "cpu" line of /proc/stat: all time and idle time, in clock ticks.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

std::optional<CpuTimes> read_cpu(const fs::path& proc) {
  auto stat = read_text(proc / "stat");
  if (!stat) return std::nullopt;
  auto line = std::string_view(*stat).substr(0, stat->find('\n'));
  auto fields = words(line);
  if (fields.size() < 5 || fields[0] != "cpu") return std::nullopt;
  CpuTimes times;
  // user nice system idle iowait irq softirq steal; guest time is already inside user.
  for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
    std::uint64_t v = number<std::uint64_t>(fields[i]).value_or(0);
    times.total += v;
    if (i == 4 || i == 5) times.idle += v;
  }
  return times;
}

std::optional<double> read_uptime(const fs::path& proc) {
  auto text = read_text(proc / "uptime");
  if (!text) return std::nullopt;
  auto fields = words(*text);
  if (fields.empty()) return std::nullopt;
  return number<double>(fields[0]);
}

struct ProcessSample {
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t ticks = 0;       // user and system time
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t rss_pages = 0;
};

std::optional<ProcessSample> read_process(const fs::path& folder, std::uint32_t pid) {
  auto stat = read_text(folder / "stat");
  if (!stat) return std::nullopt;
  // The name sits in parentheses and may itself hold spaces and parentheses.
  const std::size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto rest = words(std::string_view(*stat).substr(close + 1));
  // rest[0] is field 3 (state); utime is field 14, stime 15, starttime 22, rss 24.
  if (rest.size() < 22) return std::nullopt;
  auto field = [&](std::size_t n) { return number<std::uint64_t>(rest[n - 3]).value_or(0); };
  return ProcessSample{.pid = pid,
                       .name = text::to_valid_utf8(std::string_view(*stat).substr(open + 1, close - open - 1)),
                       .ticks = field(14) + field(15),
                       .start_ticks = field(22),
                       .rss_pages = field(24)};
}

std::vector<ProcessSample> read_processes(const fs::path& proc) {
  std::vector<ProcessSample> out;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto pid = number<std::uint32_t>(it->path().filename().native());
    if (!pid) continue;
    // A process may end between the listing and the read: it is simply left out.
    if (auto sample = read_process(it->path(), *pid)) out.push_back(std::move(*sample));
  }
  return out;
}

std::map<std::string, std::uint64_t> read_meminfo(const fs::path& proc) {
  std::map<std::string, std::uint64_t> out;
  auto text = read_text(proc / "meminfo");
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto fields = words(line);
    if (fields.size() < 2 || !fields[0].ends_with(':')) continue;
    std::uint64_t value = number<std::uint64_t>(fields[1]).value_or(0);
    if (fields.size() >= 3 && fields[2] == "kB") value *= 1024;
    out[std::string(fields[0].substr(0, fields[0].size() - 1))] = value;
  }
  return out;
}

bool pseudo_filesystem(std::string_view type) {
  static const std::set<std::string_view> kPseudo = {
      "proc",   "sysfs",     "tmpfs",    "devtmpfs",  "devpts",  "cgroup",     "cgroup2", "mqueue",
      "securityfs", "debugfs", "tracefs", "pstore",  "bpf",     "autofs",     "hugetlbfs", "configfs",
      "fusectl", "binfmt_misc", "nsfs",  "rpc_pipefs", "ramfs",  "efivarfs",   "selinuxfs", "squashfs",
      "fuse.gvfsd-fuse", "fuse.portal", "overlay"};
  return kPseudo.contains(type);
}

// Octal escapes of /proc/mounts ("\040" for a space).
std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto code = text.substr(i + 1, 3);
      int value = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value, 8);
      if (ec == std::errc() && end == code.data() + code.size()) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<DiskInfo> read_disks(const fs::path& proc) {
  std::vector<DiskInfo> out;
  auto text = read_text(proc / "self/mounts");
  if (!text) return out;
  std::set<std::string> seen;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto fields = words(line);
    if (fields.size() < 3) continue;
    std::string mount = unescape_mount(fields[1]);
    // The root file system counts whatever it is (a container's is an overlay).
    if (mount != "/" && pseudo_filesystem(fields[2])) continue;
    if (!seen.insert(mount).second) continue;
    struct statvfs fs_info {};
    if (::statvfs(mount.c_str(), &fs_info) != 0 || fs_info.f_blocks == 0) continue;
    const std::uint64_t unit = fs_info.f_frsize ? fs_info.f_frsize : fs_info.f_bsize;
    const std::uint64_t total = fs_info.f_blocks * unit;
    const std::uint64_t free = fs_info.f_bfree * unit;
    out.push_back(DiskInfo{.mount = text::to_valid_utf8(mount), .used = total - std::min(total, free), .total = total});
  }
  return out;
}

protocol::LoadAverage read_load(const fs::path& proc) {
  protocol::LoadAverage load{.values = {NAN, NAN, NAN}};
  auto text = read_text(proc / "loadavg");
  if (!text) return load;
  auto fields = words(*text);
  for (std::size_t i = 0; i < 3 && i < fields.size(); ++i) load.values[i] = number<double>(fields[i]).value_or(NAN);
  return load;
}

std::optional<float> read_battery(const fs::path& sys) {
  std::error_code ec;
  for (fs::directory_iterator it(sys / "class/power_supply", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    auto type = read_text(it->path() / "type");
    if (!type || text::trim(*type) != "Battery") continue;
    auto capacity = read_text(it->path() / "capacity");
    if (!capacity) continue;
    if (auto value = number<float>(text::trim(*capacity))) return *value;
  }
  return std::nullopt;
}

std::string os_version() {
  auto text = read_text("/etc/os-release");
  if (text) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return text::to_valid_utf8(value);
    }
  }
  return "";
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return text::to_valid_utf8(name);
}

float percent(double part, double whole) {
  if (whole <= 0) return 0;
  return static_cast<float>(std::max(0.0, part) / whole * 100.0);
}

}  // namespace

struct SystemInfo::Impl {
  fs::path proc, sys;
  std::mutex mutex;
  std::optional<CpuTimes> cpu;
  std::optional<double> uptime;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> ticks;  // pid: start, ticks
};

SystemInfo::SystemInfo(fs::path proc, fs::path sys) : impl_(std::make_unique<Impl>()) {
  impl_->proc = std::move(proc);
  impl_->sys = std::move(sys);
}

SystemInfo::~SystemInfo() = default;

protocol::SystemSnapshot SystemInfo::snapshot() {
  std::lock_guard lock(impl_->mutex);
  const fs::path& proc = impl_->proc;
  const double hz = static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
  const std::uint64_t page = static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)));
  protocol::SystemSnapshot out;

  auto cpu = read_cpu(proc);
  auto uptime = read_uptime(proc);
  if (cpu) {
    CpuTimes since = impl_->cpu && cpu->total > impl_->cpu->total
                         ? CpuTimes{cpu->total - impl_->cpu->total, cpu->idle - std::min(cpu->idle, impl_->cpu->idle)}
                         : *cpu;
    out.cpu_percent = percent(static_cast<double>(since.total - std::min(since.total, since.idle)),
                              static_cast<double>(since.total));
  }
  // Seconds since the previous snapshot; 0 for the first one.
  const double elapsed = uptime && impl_->uptime && *uptime > *impl_->uptime ? *uptime - *impl_->uptime : 0.0;

  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> ticks;
  std::vector<ProcessInfo> processes;
  for (ProcessSample& sample : read_processes(proc)) {
    ticks[sample.pid] = {sample.start_ticks, sample.ticks};
    double busy = 0;
    auto before = impl_->ticks.find(sample.pid);
    // A pid seen before with the same start time is the same process.
    if (elapsed > 0 && before != impl_->ticks.end() && before->second.first == sample.start_ticks) {
      busy = percent(static_cast<double>(sample.ticks - std::min(sample.ticks, before->second.second)) / hz, elapsed);
    } else if (uptime) {
      busy = percent(static_cast<double>(sample.ticks) / hz, *uptime - static_cast<double>(sample.start_ticks) / hz);
    }
    processes.push_back(ProcessInfo{.pid = sample.pid,
                                    .name = std::move(sample.name),
                                    .cpu_percent = static_cast<float>(busy),
                                    .memory = sample.rss_pages * page});
  }
  std::ranges::stable_sort(processes, [](const ProcessInfo& a, const ProcessInfo& b) {
    return std::strong_order(a.cpu_percent, b.cpu_percent) > 0;
  });
  if (processes.size() > kTopProcesses) processes.resize(kTopProcesses);
  out.top_processes = std::move(processes);

  auto memory = read_meminfo(proc);
  out.memory_total = memory["MemTotal"];
  const std::uint64_t available = memory.contains("MemAvailable") ? memory["MemAvailable"] : memory["MemFree"];
  out.memory_used = out.memory_total - std::min(out.memory_total, available);
  out.disks = read_disks(proc);
  out.load_avg = read_load(proc);
  out.hostname = host_name();
  out.os_version = os_version();
  out.cpu_count = static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  out.uptime_secs = uptime ? static_cast<std::uint64_t>(std::max(0.0, *uptime)) : 0;
  out.battery_percent = read_battery(impl_->sys);
  out.taken_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();

  if (cpu) impl_->cpu = cpu;
  if (uptime) impl_->uptime = uptime;
  impl_->ticks = std::move(ticks);
  return out;
}

std::string os_long_name() {
  // Read once: the phone link names the system on every connect.
  static const std::string name = os_version();
  return name;
}

}  // namespace yw::daemon::host
