#include "platform/run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_tree.hpp"

namespace yw::platform {
namespace {

// Reads what is there; false at end of stream or on a read error.
bool drain(UniqueFd& fd, std::string& kept, std::size_t keep_bytes) {
  char buffer[8192];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    fd.reset();
    return false;
  }
  std::size_t room = keep_bytes > kept.size() ? keep_bytes - kept.size() : 0;
  kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  return true;
}

}  // namespace

Result<CapturedRun> run_captured(SpawnOptions options, std::chrono::milliseconds limit,
                                 std::size_t keep_bytes) {
  options.stdin_mode = Stdio::kNull;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  auto child = spawn(options);
  if (!child) return std::unexpected(std::move(child.error()));

  CapturedRun run;
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  // The child is reaped only at the end, so its pid, and the process group it leads, stay
  // ours to kill even when a helper holds the pipes open after it ended.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out || err || !ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_tree(child->pid());
      child->wait_for(std::chrono::seconds(3));
      return fail(options.program.string() + " did not finish within " +
                  std::to_string(limit.count()) + " ms");
    }
    pollfd fds[3];
    nfds_t count = 0;
    if (out) fds[count++] = {.fd = out.get(), .events = POLLIN, .revents = 0};
    if (err) fds[count++] = {.fd = err.get(), .events = POLLIN, .revents = 0};
    if (!ended) fds[count++] = {.fd = child->exit_fd(), .events = POLLIN, .revents = 0};
    int ready = ::poll(fds, count, static_cast<int>(left.count() + 1));
    if (ready < 0 && errno != EINTR) return fail("cannot wait for " + options.program.string());
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child->exit_fd()) ended = true;
      else if (out && fds[i].fd == out.get()) drain(out, run.out, keep_bytes);
      else if (err && fds[i].fd == err.get()) drain(err, run.err, keep_bytes);
    }
  }
  auto status = child->wait_for(std::chrono::seconds(3));
  if (!status) return fail("cannot reap " + options.program.string());
  run.status = *status;
  return run;
}

}  // namespace yw::platform
