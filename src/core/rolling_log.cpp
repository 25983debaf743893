/*
 * Opens a size-limited log, appends to it and shifts full files to numbered names. Opening first
 * tightens file modes and cuts files over budget, then measures the current file; from there the
 * object keeps its own byte count. Writing fills a file exactly to the budget and rolls only when
 * further bytes are waiting. Errors are returned with the message for errno, which is read before
 * cleanup calls can change it.
 */
#include "core/rolling_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace yw::logging {
namespace fs = std::filesystem;
namespace {

// The system's own message, as it gives it.
Error system_error() { return Error(std::error_code(errno, std::generic_category()).message()); }

// Any stat failure counts as absent, so a roll passes over gaps in the numbering.
bool file_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Owns one descriptor and closes it on every early return; -1 stands for none, so the result of a
// failed open can be held and then tested.
class Fd final {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor away and leaves -1, so the destructor does not close it a second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<void> write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error());
    if (n == 0) return fail("failed to write whole buffer");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The log tells what agents did in which folders: for the owner only, like the database.
constexpr mode_t kLogMode = 0600;

// Keeps the newest `budget` bytes of `path`. The tail goes to a temporary file beside it
// that then replaces the original in one rename, so a crash midway leaves either the old
// file or the cut one, never a half-written file.
Result<void> cut_to_budget(const fs::path& path, std::uint64_t size, std::uint64_t budget) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(system_error());
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return std::unexpected(system_error());

  fs::path temp = path;
  temp += ".trim";
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogMode));
  if (out.get() < 0) return std::unexpected(system_error());
  auto give_up = [&](Error e) -> Result<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };

  // The caller passes size > budget > 0, so the subtraction below cannot wrap and the chunk is not
  // empty. With size 300 and budget 100, copying starts at offset 200.
  std::vector<char> chunk(std::min<std::uint64_t>(budget, 1 << 16));
  auto offset = static_cast<off_t>(size - budget);
  for (std::uint64_t left = budget; left > 0;) {
    const ssize_t n = ::pread(in.get(), chunk.data(), std::min<std::uint64_t>(left, chunk.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(system_error());
    if (n == 0) break;  // the file shrank meanwhile: keep what there is
    if (auto w = write_fully(out.get(), chunk.data(), static_cast<std::size_t>(n)); !w)
      return give_up(std::move(w.error()));
    offset += n;
    left -= static_cast<std::uint64_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the log's name on a
  // file with missing content.
  if (::fsync(out.get()) != 0) return give_up(system_error());
  if (::close(out.release()) != 0) return give_up(system_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(system_error());
  // Make the rename itself durable; a folder that refuses fsync loses nothing we wrote.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

fs::path rolled_path(const fs::path& path, unsigned n) {
  fs::path out = path;
  out.replace_extension(".log." + std::to_string(n));
  return out;
}

Result<RollingLog> open_daemon_log(const fs::path& path, std::uint64_t budget, unsigned retention) {
  if (budget == 0 || retention == 0) return fail("log budget and retention must be positive");
  // Number 0 is the current file, so retention 2 looks at three files and leaves higher numbers
  // alone.
  for (unsigned n = 0; n <= retention; ++n) {
    const fs::path file = n == 0 ? path : rolled_path(path, n);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;
    // Files of an earlier version were readable by every local user.
    if ((st.st_mode & 077) != 0) ::chmod(file.c_str(), kLogMode);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= budget) continue;
    if (auto cut = cut_to_budget(file, size, budget); !cut) return std::unexpected(std::move(cut.error()));
  }
  // Opened only after the cut: the cut's rename puts a new file under this name, and an earlier
  // descriptor would go on writing to the replaced one.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode));
  if (fd.get() < 0) return std::unexpected(system_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error());
  return RollingLog(fd.release(), path, static_cast<std::uint64_t>(st.st_size), budget, retention);
}

RollingLog::RollingLog(int fd, fs::path path, std::uint64_t size, std::uint64_t budget,
                       unsigned retention)
    : fd_(fd), path_(std::move(path)), size_(size), budget_(budget), retention_(retention) {}

// The source is left with -1, so just one object closes the descriptor.
RollingLog::RollingLog(RollingLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      budget_(other.budget_),
      retention_(other.retention_) {}

RollingLog& RollingLog::operator=(RollingLog&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
    budget_ = other.budget_;
    retention_ = other.retention_;
  }
  return *this;
}

RollingLog::~RollingLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RollingLog::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Checked before writing, so a file filled exactly stays in place until another byte arrives.
    // A failed roll leaves size_ as it was, which brings the next call back here.
    if (size_ >= budget_) {
      if (auto rolled = roll(); !rolled) return rolled;
      continue;
    }
    if (fd_ < 0) return fail("log rotation failed");
    // At least 1, as size_ is below budget_ here. With budget 12 and size 9, a write of nine bytes
    // goes out as 3, then 6 after the roll.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(budget_ - size_, bytes.size()));
    const ssize_t n = ::write(fd_, bytes.data(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error());
    if (n == 0) return fail("failed to write whole buffer");
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> RollingLog::roll() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // Goes from the highest number down so that no rename overwrites a file still to be moved. With
  // retention 2: delete number 2, move 1 to 2, then the current file to 1.
  for (unsigned n = retention_; n >= 1; --n) {
    const fs::path target = rolled_path(path_, n);
    if (n == retention_ && file_exists(target) && ::unlink(target.c_str()) != 0)
      return std::unexpected(system_error());
    const fs::path source = n == 1 ? path_ : rolled_path(path_, n - 1);
    if (file_exists(source) && ::rename(source.c_str(), target.c_str()) != 0)
      return std::unexpected(system_error());
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, kLogMode);
  if (fd < 0) return std::unexpected(system_error());
  // The count returns to 0 only with a new file open; resetting it earlier would make write_all
  // skip the retry after a failed roll.
  fd_ = fd;
  size_ = 0;
  return {};
}

}  // namespace yw::logging
