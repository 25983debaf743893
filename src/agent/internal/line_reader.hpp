// line_reader.hpp: reads a file line by line through a fixed buffer, so a long transcript is
// never held whole in memory. Lines come without their "\n" or "\r\n".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace yw::agent::internal {

class LineReader final {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Fails with the system's reason when the file cannot be opened.
  static Result<LineReader> open(const std::filesystem::path& path);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  ~LineReader();

  // The next line; nothing at the end. A read error fails once and ends the file, so a
  // failing read is never retried.
  Result<std::optional<std::string>> next();

 private:
  explicit LineReader(int fd) : fd_(fd) {}
  bool fill(Error& error);

  int fd_ = -1;
  bool ended_ = false;
  char buffer_[kBufferBytes];
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace yw::agent::internal
