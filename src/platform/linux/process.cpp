#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/inherited.hpp"
#include "platform/linux/spawn_registry.hpp"
#include "platform/open_files.hpp"
#include "platform/process_tree.hpp"

namespace yw::platform {

namespace internal {
SpawnRegistry& spawn_registry() {
  static SpawnRegistry* const registry = new SpawnRegistry;
  return *registry;
}
}  // namespace internal

namespace {

void forget_child(std::uint32_t pid) {
  auto& registry = internal::spawn_registry();
  std::lock_guard lock(registry.mutex);
  registry.pids.erase(static_cast<pid_t>(pid));
}

Error os_error(int code) { return Error(std::string(std::strerror(code))); }

// Writing to a pipe whose reader has gone must fail with EPIPE, not kill the service.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_kill(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// Keeps our pipe ends off 0, 1 and 2, where a dup2 onto itself would keep close-on-exec.
Result<UniqueFd> above_stdio(int fd) {
  if (fd > 2) return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(os_error(saved));
  return UniqueFd(moved);
}

struct StreamEnds {
  UniqueFd ours;
  UniqueFd theirs;
};

// `child_reads`: the child's end is the read end (standard input).
Result<StreamEnds> make_stream(Stdio mode, bool child_reads) {
  StreamEnds ends;
  if (mode == Stdio::kNull) {
    int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    auto theirs = above_stdio(fd);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    ends.theirs = std::move(*theirs);
    return ends;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  auto read_end = above_stdio(fds[0]);
  auto write_end = above_stdio(fds[1]);
  if (!read_end) return std::unexpected(std::move(read_end.error()));
  if (!write_end) return std::unexpected(std::move(write_end.error()));
  ends.ours = std::move(child_reads ? *write_end : *read_end);
  ends.theirs = std::move(child_reads ? *read_end : *write_end);
  return ends;
}

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus{ExitStatus::Kind::kExited, info.si_status};
    case CLD_KILLED:
    case CLD_DUMPED:
      return ExitStatus{ExitStatus::Kind::kSignaled, info.si_status};
    default:
      return std::nullopt;
  }
}

Result<void> check_text(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return fail(std::string(what) + " contains a NUL byte");
  return {};
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The child's program, arguments, environment and folder, checked and ready for the system.
struct Prepared {
  std::string program;
  std::vector<std::string> args;  // the program first
  std::vector<std::string> env_lines;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Result<void> prepare(const SpawnOptions& options, const std::filesystem::path& program, Prepared& out) {
  for (const auto& arg : options.args) {
    if (auto ok = check_text("an argument", arg); !ok) return std::unexpected(ok.error());
  }
  out.env_lines.reserve(options.env.size());
  for (const auto& [name, value] : options.env) {
    // A "=" in a name would hand the child a different variable than the one we meant.
    if (name.empty() || name.find('=') != std::string::npos)
      return fail("bad environment variable name \"" + name + "\"");
    if (auto ok = check_text("environment variable " + name, name + value); !ok)
      return std::unexpected(ok.error());
    out.env_lines.push_back(name + "=" + value);
  }
  if (!options.cwd.empty()) {
    struct stat info {};
    if (::stat(options.cwd.c_str(), &info) != 0)
      return fail("cannot use working folder " + options.cwd.string(), os_error(errno));
    if (!S_ISDIR(info.st_mode))
      return fail("cannot use working folder " + options.cwd.string(),
                  Error("not a folder"));
  }
  out.program = program.string();
  out.args.push_back(out.program);
  out.args.insert(out.args.end(), options.args.begin(), options.args.end());
  for (auto& arg : out.args) out.argv.push_back(arg.data());
  out.argv.push_back(nullptr);
  for (auto& line : out.env_lines) out.envp.push_back(line.data());
  out.envp.push_back(nullptr);
  return {};
}

Result<pid_t> start_spawned(const SpawnOptions& options, Prepared& prepared, const StreamEnds (&streams)[3],
                            const std::optional<rlimit>& open_files) {
  SpawnResources res;
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&res.actions, streams[fd].theirs.get(), fd);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&res.actions, options.cwd.c_str());
  internal::keep_only_standard_streams(res.actions);

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&res.attr, &none);
  // Ignored signals (we ignore SIGPIPE) would otherwise stay ignored across exec.
  posix_spawnattr_setsigdefault(&res.attr, &all);
  posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                          POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prepared.program.c_str(), &res.actions, &res.attr, prepared.argv.data(),
                         prepared.envp.data());
  if (rc != 0) return std::unexpected(os_error(rc));
  // posix_spawn cannot set a limit, so the child gets it just after its exec, before it has
  // had time to open many files. Tied children (agent programs, routine shells) get it before.
  if (open_files) (void)::prlimit(pid, RLIMIT_NOFILE, &*open_files, nullptr);
  return pid;
}

// The forked child up to its exec: the same set-up as start_spawned gives, plus the death
// signal. Only calls that are safe between fork and exec in a threaded process; a failure
// goes to `report` as the error number.
[[noreturn]] void exec_tied(const Prepared& prepared, const char* cwd, const int (&fds)[3],
                            const rlimit* open_files, pid_t parent, int cgroup_procs, int report) {
  auto refuse = [report](int code) {
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) refuse(errno);
  // The parent may have died before the signal was set.
  if (::getppid() != parent) ::_exit(127);
  if (::setsid() < 0) refuse(errno);
  // "0" moves the writer itself; nothing it starts can be born outside.
  if (cgroup_procs >= 0 && ::write(cgroup_procs, "0", 1) != 1) refuse(errno);
  struct sigaction initial {};
  initial.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &initial, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(fds[fd], fd) < 0) refuse(errno);
  if (cwd != nullptr && ::chdir(cwd) != 0) refuse(errno);
  // Lowering a soft limit cannot be refused.
  if (open_files != nullptr) (void)::setrlimit(RLIMIT_NOFILE, open_files);
  // The rule of keep_only_standard_streams, marked rather than closed: `report` must outlive
  // this call to carry a failed exec back; the exec itself closes it and the rest.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) refuse(errno);
  ::execve(prepared.program.c_str(), prepared.argv.data(), prepared.envp.data());
  refuse(errno);
  ::_exit(127);
}

// A child's death signal follows the thread that forked it, not the process: tied children
// are forked by this one thread, which lives as long as the process.
class ForkThread final {
 public:
  static ForkThread& get() {
    static ForkThread* const thread = new ForkThread;
    return *thread;
  }

  void run(const std::function<void()>& job) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::function<void()> task = [&] {
      job();
      done.set_value();
    };
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&task);
    }
    wake_.notify_one();
    finished.wait();
  }

 private:
  ForkThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()>* job = nullptr;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !jobs_.empty(); });
          job = jobs_.front();
          jobs_.pop_front();
        }
        (*job)();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>*> jobs_;
};

Result<pid_t> start_forked(const SpawnOptions& options, const Prepared& prepared, const StreamEnds (&streams)[3],
                           const std::optional<rlimit>& open_files) {
  UniqueFd cgroup_procs;
  if (!options.cgroup.empty()) {
    cgroup_procs.reset(::open((options.cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!cgroup_procs) return std::unexpected(os_error(errno));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  const int fds[3] = {streams[0].theirs.get(), streams[1].theirs.get(), streams[2].theirs.get()};
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int forked = 0;
  ForkThread::get().run([&] {
    pid = ::fork();
    if (pid == 0)
      exec_tied(prepared, cwd, fds, open_files ? &*open_files : nullptr, parent, cgroup_procs.get(), report[1]);
    forked = errno;
  });
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(os_error(forked));
  }
  int code = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof code)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(os_error(code));
}

Result<pid_t> start(const SpawnOptions& options, const std::filesystem::path& program,
                    const StreamEnds (&streams)[3]) {
  Prepared prepared;
  if (auto ready = prepare(options, program, prepared); !ready) return std::unexpected(std::move(ready.error()));
  // Ours may have been raised for the connections; the child gets what we started with.
  const std::optional<rlimit> open_files = child_open_files_limit();
  if (!options.cgroup.empty() && !options.end_with_us) return fail("a cgroup is only for a child that ends with us");
  return options.end_with_us ? start_forked(options, prepared, streams, open_files)
                             : start_spawned(options, prepared, streams, open_files);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release_blocking();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release_blocking(); }

void ChildProcess::release_blocking() {
  if (!pidfd_ || status_) return;
  kill();
  // SIGKILL cannot be caught, so this wait is short.
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  pidfd_.reset();
  forget_child(pid_);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || !pidfd_) return status_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0)
    return std::nullopt;
  if (info.si_pid == 0) return std::nullopt;  // still running
  status_ = status_of(info);
  forget_child(pid_);
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto status = try_wait()) return status;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pidfd_) return std::nullopt;
    pollfd fd{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
  }
}

void ChildProcess::kill() {
  if (pidfd_ && !status_) pidfd_kill(pidfd_.get(), SIGKILL);
}

Result<ChildProcess> spawn(const SpawnOptions& options) {
  ignore_sigpipe_once();
  auto failed = [&](Error cause) {
    return std::unexpected(Error("failed to start " + options.program.string(), std::move(cause)));
  };
  std::error_code ec;
  std::filesystem::path program = options.program.is_absolute()
                                      ? options.program
                                      : std::filesystem::absolute(options.program, ec);
  if (ec) return failed(Error(ec.message()));

  StreamEnds streams[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    auto made = make_stream(modes[fd], fd == 0);
    if (!made) return failed(std::move(made.error()));
    streams[fd] = std::move(*made);
  }
  auto& registry = internal::spawn_registry();
  std::unique_lock listed(registry.mutex);
  auto pid = start(options, program, streams);
  if (!pid) return failed(std::move(pid.error()));
  registry.pids.insert(*pid);
  listed.unlock();

  ChildProcess child;
  child.pid_ = static_cast<std::uint32_t>(*pid);
  // The child is not reaped yet, so its pid cannot have been reused.
  child.pidfd_ = UniqueFd(pidfd_open(*pid));
  if (!child.pidfd_) {
    int saved = errno;
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    forget_child(static_cast<std::uint32_t>(*pid));
    return failed(Error("cannot watch the child process", os_error(saved)));
  }
  child.stdin_ = std::move(streams[0].ours);
  child.stdout_ = std::move(streams[1].ours);
  child.stderr_ = std::move(streams[2].ours);
  return child;
}

void end_owned_children() {
  std::vector<pid_t> owned;
  {
    auto& registry = internal::spawn_registry();
    std::lock_guard listed(registry.mutex);
    owned.assign(registry.pids.begin(), registry.pids.end());
  }
  // Not reaped yet, so none of these pids can have been reused.
  for (pid_t pid : owned) kill_tree(static_cast<std::uint32_t>(pid));
}

}  // namespace yw::platform
