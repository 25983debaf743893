// file_time.hpp: file times as Unix milliseconds, for the transcript listings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace yw::agent::internal {

// The last change of `path` in whole milliseconds since 1970; nothing when it cannot be read
// or lies before 1970.
inline std::optional<std::int64_t> modified_ms(const std::filesystem::path& path) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto since = std::filesystem::file_time_type::clock::to_sys(time).time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace yw::agent::internal
