// system_info.hpp: the computer's state for system.snapshot, read from /proc, /sys and
// statvfs. Usage percentages are measured between two snapshots, so one sampler is shared by
// the service; the first snapshot measures since boot (and each process since its start).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "protocol/system_snapshot.hpp"

namespace yw::daemon::host {

inline constexpr std::size_t kTopProcesses = 12;

// The operating system's long name ("Debian GNU/Linux 12 (bookworm)"); empty when unknown.
// Read on the first call and kept.
std::string os_long_name();

class SystemInfo final {
 public:
  // The folders are the system's own; tests give small copies.
  explicit SystemInfo(std::filesystem::path proc = "/proc", std::filesystem::path sys = "/sys");
  ~SystemInfo();
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;

  // Blocking; callers overlap safely, one at a time.
  protocol::SystemSnapshot snapshot();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yw::daemon::host
