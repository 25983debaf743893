// line_splitter.hpp: cuts a byte stream into lines. Kept apart from the pipes so the line
// rules (endings, the length cap, UTF-8) are tested without a child process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace yw::agent::internal {

class LineSplitter final {
 public:
  explicit LineSplitter(std::size_t max_line_bytes) : max_line_(max_line_bytes) {}

  // Never refuses a line for its length: one longer than `keep_bytes` comes as its first
  // `keep_bytes` (ended between characters) and a note of how much was cut, and the rest is
  // dropped as it arrives, so what is held stays small whatever the stream sends.
  static LineSplitter cutting(std::size_t keep_bytes);

  void append(std::string_view bytes) { pending_.append(bytes); }

  // The next whole line, without "\n" or "\r\n"; nothing until one is complete. With
  // `at_end` (no more bytes will come) the unterminated rest is the last line.
  Result<std::optional<std::string>> take(bool at_end);

  // The room kept for lines still to come, in bytes.
  std::size_t held_bytes() const { return pending_.capacity(); }

  // What the buffer may keep once its lines are taken: a long line's room is given back.
  static constexpr std::size_t kRoomKept = 1 << 20;

 private:
  // Gives a grown buffer's room back once what is left of it is small.
  void release_room();

  Result<std::string> finish(std::size_t length, std::size_t consumed);
  // In a cutting splitter: drops what the line in progress holds beyond the kept part.
  void drop_beyond_kept(std::size_t line_bytes);

  std::size_t max_line_;
  std::size_t keep_ = 0;  // cutting: the bytes of a line shown; 0: lines are refused instead
  std::size_t cut_ = 0;   // bytes of the line in progress dropped so far
  // Kept across reads: a line may arrive in several chunks.
  std::string pending_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
};

}  // namespace yw::agent::internal
