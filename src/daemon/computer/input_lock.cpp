#include "daemon/computer/input_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/paths.hpp"

namespace yw::daemon::computer {
namespace {

Error os_error(int code) { return Error(std::strerror(code)); }

}  // namespace

InputLockGuard::~InputLockGuard() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path input_lock_path() { return paths::home_dir() / ".yarro-wells" / "input.lock"; }

Result<InputLockGuard> lock_input(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);  // the open below says what is wrong
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot open " + path.string(), os_error(errno));
  InputLockGuard guard(fd);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // An open-file-description lock over the whole file: it belongs to this open, not to
    // the process, so two opens in one process also keep each other out.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return guard;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      return fail("cannot lock keyboard and pointer input", os_error(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("another agent is using the keyboard and pointer; try this step again in a moment");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

}  // namespace yw::daemon::computer
