// input_lock.hpp: the one lock that keeps two agents' keys and clicks apart. Every
// computer-tools process of the user locks the same file while it sends input; the lock is
// the kernel's, so a holder that dies frees it.
#pragma once

#include <chrono>
#include <filesystem>
#include <utility>

#include "core/error.hpp"

namespace yw::daemon::computer {

// Holds the lock until it is destroyed.
class InputLockGuard {
 public:
  explicit InputLockGuard(int fd) : fd_(fd) {}
  InputLockGuard(InputLockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InputLockGuard& operator=(InputLockGuard&&) = delete;
  InputLockGuard(const InputLockGuard&) = delete;
  ~InputLockGuard();

 private:
  int fd_;
};

// ~/.yarro-wells/input.lock, also when YARRO_WELLS_HOME names another data folder.
std::filesystem::path input_lock_path();

// Takes the lock at once when it is free, else tries again every 30 ms until `patience` ends.
Result<InputLockGuard> lock_input(const std::filesystem::path& path,
                                  std::chrono::milliseconds patience = std::chrono::seconds(20));

}  // namespace yw::daemon::computer
