/*
 * Scans a fixed buffer for newlines and joins the pieces of a line that spans several fills.
 * next() uses up the bytes between begin_ and end_ and calls fill() only when none are left. End
 * of file and a read error both set ended_, after which nothing more is read.
 */
#include "agent/internal/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace yw::agent::internal {

Result<LineReader> LineReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  return LineReader(fd);
}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(other.fd_), ended_(other.ended_), begin_(other.begin_), end_(other.end_) {
  std::memcpy(buffer_, other.buffer_, end_);
  // Leaves the other reader nothing to close, as the descriptor now belongs here.
  other.fd_ = -1;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill(Error& error) {
  begin_ = end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_, kBufferBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Error(std::strerror(errno));
      ended_ = true;
      return false;
    }
    if (n == 0) {
      ended_ = true;
      return false;
    }
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

Result<std::optional<std::string>> LineReader::next() {
  if (ended_ && begin_ == end_) return std::nullopt;
  std::string line;
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      // Stays empty at a plain end of file, which is how next() tells it from a failed read.
      Error error("");
      if (!fill(error)) {
        if (!error.message().empty()) return std::unexpected(std::move(error));
        if (!any) return std::nullopt;
        return line;  // a last line without "\n"
      }
    }
    any = true;
    const char* start = buffer_ + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (!nl) {
      line.append(start, end_ - begin_);
      begin_ = end_;
      continue;
    }
    const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
    line.append(start, len);
    begin_ += len + 1;
    // Tested on the joined line, since "\r" may have been the last byte of the previous fill.
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }
}

}  // namespace yw::agent::internal
