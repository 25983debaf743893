// process.hpp: starting and reaping child processes. A child gets an exact environment,
// its own session (so its own process group and no controlling terminal), pipes or
// /dev/null for its standard streams and the open-files limit we started with
// (open_files.hpp); nothing else of ours leaks into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/environment.hpp"

namespace yw::platform {

// Owns one file descriptor; closes it when dropped.
class UniqueFd final {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a child ended: with an exit code, or killed by a signal.
struct ExitStatus {
  enum class Kind { kExited, kSignaled };
  Kind kind = Kind::kExited;
  int value = 0;  // the exit code or the signal number

  bool success() const { return kind == Kind::kExited && value == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class Stdio { kPipe, kNull };

struct SpawnOptions {
  std::filesystem::path program{};  // run as given; a relative path is taken from our folder
  std::vector<std::string> args{};  // after the program name
  std::filesystem::path cwd{};      // empty: the service's own working folder
  Environment env{};                // the child's complete environment
  Stdio stdin_mode = Stdio::kPipe;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // The child is killed (SIGKILL) when this process dies, however it dies; what the child
  // starts is not, so such a child's tree needs a marker of its own as well.
  bool end_with_us = false;
  // A cgroup (its folder) the child enters before it runs the program, so that everything it
  // starts is born there; only for a child that ends with us. A refusal fails the start.
  std::filesystem::path cgroup{};
};

// A started child. Dropping it while the child runs kills the child (not its descendants)
// and reaps it, so no zombie is left behind.
class ChildProcess final {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }
  // Our ends of the pipes; empty for streams that were not piped or were taken already.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Becomes readable when the child has ended; for event loops. Owned by this object.
  int exit_fd() const { return pidfd_.get(); }
  // Reaps the child if it has ended; the status stays available afterwards.
  std::optional<ExitStatus> try_wait();
  // Waits up to `limit` for the child to end and reaps it.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // SIGKILL to the child alone; harmless once it has ended.
  void kill();

 private:
  friend Result<ChildProcess> spawn(const SpawnOptions& options);
  ChildProcess() = default;
  void release_blocking();

  std::uint32_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts a child. Failures read "failed to start <program>" with the reason as the cause.
Result<ChildProcess> spawn(const SpawnOptions& options);

// Ends every child that a ChildProcess still owns, with its descendants. For a process that
// leaves without running destructors: the owners never get to release their children.
void end_owned_children();

}  // namespace yw::platform
