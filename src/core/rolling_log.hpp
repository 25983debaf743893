// rolling_log.hpp: the size-bounded log file behind file logging. When "daemon.log" reaches
// its budget it becomes "daemon.log.1", the older files move up one number and the oldest
// beyond the retention is deleted, so the log never holds more than (retention + 1) budgets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace yw::logging {

// Not locked: the logger holds one lock around every call, so lines never interleave.
class RollingLog final {
 public:
  RollingLog(RollingLog&& other) noexcept;
  RollingLog& operator=(RollingLog&& other) noexcept;
  RollingLog(const RollingLog&) = delete;
  RollingLog& operator=(const RollingLog&) = delete;
  ~RollingLog();

  // Writes all of `bytes`, rolling whenever the current file is full; a line that crosses
  // the budget ends one file and starts the next. After a failed roll the file stays
  // closed and every later call tries the roll again.
  Result<void> write_all(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }
  // Bytes in the current file, counted here rather than asked of the file system.
  std::uint64_t size() const { return size_; }

 private:
  friend Result<RollingLog> open_daemon_log(const std::filesystem::path&, std::uint64_t, unsigned);
  RollingLog(int fd, std::filesystem::path path, std::uint64_t size, std::uint64_t budget,
             unsigned retention);
  Result<void> roll();

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  std::uint64_t budget_ = 0;
  unsigned retention_ = 0;
};

// Opens `path` for appending after cutting it and its rolled files to their newest
// `budget` bytes (a file left by a run with a larger budget, or an older version).
Result<RollingLog> open_daemon_log(const std::filesystem::path& path, std::uint64_t budget,
                                   unsigned retention);

// Rolled file `n` of `path`: "daemon.log" gives "daemon.log.1", "daemon.log.2", ...
std::filesystem::path rolled_path(const std::filesystem::path& path, unsigned n);

}  // namespace yw::logging
