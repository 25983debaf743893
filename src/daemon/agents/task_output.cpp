/*
 * Returns the end of a task's output as plain text. load() moves the work to an executor for
 * blocking calls, where read_tail() reads the last part of the file, or falls back on the task's
 * summary, and has clean() remove terminal control sequences before the cut to the limit. System
 * errors and exceptions both come back as failed results.
 */
#include "daemon/agents/task_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "core/run_on.hpp"
#include "core/text.hpp"

namespace yw::daemon::agents::task_output {

namespace asio = boost::asio;

// Works on decoded characters, so control codes above 127 are told apart from UTF-8 continuation
// bytes. For example, ESC "[31mred" ESC "[0m" becomes "red".
std::string clean(std::string_view input) {
  const std::string valid = text::to_valid_utf8(input);
  const std::string_view raw = valid;
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  // Gives nothing only at the end of the input; a character that can't be decoded counts as
  // U+FFFD, so the loops below don't stop early.
  auto next = [&]() -> std::optional<char32_t> {
    if (pos >= raw.size()) return std::nullopt;
    auto c = text::decode_next(raw, pos);
    return c ? c : std::optional<char32_t>(U'\uFFFD');
  };
  while (pos < raw.size()) {
    const std::size_t start = pos;
    char32_t c = *next();
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      out += static_cast<char>(c);
      continue;
    }
    if (c == 27) {
      auto n = next();
      if (!n) break;
      if (*n == U'[') {
        // Parameters run up to a final character from 64 to 126, such as the "m" of a colour. An
        // unfinished sequence swallows the rest.
        while (auto k = next())
          if (*k >= 64 && *k <= 126) break;
      } else if (*n == U'P' || *n == U'X' || *n == U']' || *n == U'^' || *n == U'_') {
        // String sequences end at BEL (7) or at ESC and a backslash.
        while (auto k = next()) {
          if (*k == 7) break;
          if (*k == 27 && pos < raw.size() && raw[pos] == '\\') {
            ++pos;
            break;
          }
        }
      } else if (*n >= 32 && *n <= 47) {
        while (auto k = next())
          if (*k >= 48 && *k <= 126) break;
      }
      // Any other character after ESC is dropped together with it.
      continue;
    }
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    out.append(raw, start, pos - start);
  }
  return out;
}

Result<TaskOutputReply> read_tail(const TaskWithOutput& with, std::optional<std::uint32_t> max_bytes,
                                  std::int64_t now_ms) {
  const auto& task = with.task;
  // kLimit is both the default and the ceiling; a smaller request is used as it is.
  const std::uint32_t limit = max_bytes && *max_bytes < kLimit ? *max_bytes : kLimit;
  std::string raw = task.summary.value_or("");
  bool truncated = false;
  if (with.output_file) {
    // Without following a link and without blocking on a FIFO or a device.
    int fd = ::open(with.output_file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A missing file is no error: the summary stays as the text.
    if (fd < 0 && errno != ENOENT) return fail(std::strerror(errno));
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) != 0) {
        // Saved first, because close() may change errno.
        int error = errno;
        ::close(fd);
        return fail(std::strerror(error));
      }
      // Checked on the open descriptor, so it concerns the very file that is read.
      if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("task output is not a regular file");
      }
      const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
      // Reads more than the limit, since cleaning shortens the text.
      const std::uint64_t window = std::uint64_t{limit} + kSlack;
      const std::uint64_t start = size > window ? size - window : 0;
      std::string bytes(size - start, '\0');
      std::size_t got = 0;
      while (got < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int error = errno;
          ::close(fd);
          return fail(std::strerror(error));
        }
        // The file became shorter after fstat; what was read so far is kept.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
      bytes.resize(got);
      // The window may begin inside a character, so leading continuation bytes are skipped.
      std::size_t skip = 0;
      while (skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
      raw = text::to_valid_utf8(std::string_view(bytes).substr(skip));
      truncated = size > window;
    }
  }
  std::string cleaned = clean(raw);
  if (cleaned.size() > limit) {
    // Moves the cut forward to a whole character: "aéb" has 4 bytes, and with a limit of 2 the cut
    // falls inside "é", leaving "b".
    std::size_t from = cleaned.size() - limit;
    while (from < cleaned.size() && (static_cast<unsigned char>(cleaned[from]) & 0xC0) == 0x80) ++from;
    cleaned.erase(0, from);
    truncated = true;
  }
  bool ended = false;
  // With an end time, a summary ends it at once; without a summary, only after kEndedAfterMs. With
  // no end time, it takes a status other than "running" and a summary.
  if (task.ended_at) ended = task.summary.has_value() || now_ms - *task.ended_at > kEndedAfterMs;
  else ended = task.status && *task.status != "running" && task.summary.has_value();
  return TaskOutputReply{.text = std::move(cleaned), .truncated = truncated, .ended = ended};
}

Task<Result<TaskOutputReply>> load(TaskWithOutput task, std::optional<std::uint32_t> max_bytes,
                                   asio::any_io_executor blocking, std::int64_t now_ms) {
  // Captures nothing: parameters are kept in the coroutine's frame, while captures would live in
  // the lambda object.
  auto work = [](TaskWithOutput task, std::optional<std::uint32_t> max_bytes,
                 std::int64_t now_ms) -> Task<Result<TaskOutputReply>> {
    co_return read_tail(task, max_bytes, now_ms);
  };
  try {
    co_return co_await run_on(blocking, work(std::move(task), max_bytes, now_ms));
  } catch (const std::exception& failure) {
    co_return fail(failure.what());
  }
}

}  // namespace yw::daemon::agents::task_output
