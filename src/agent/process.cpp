#include "agent/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "agent/internal/async_mutex.hpp"
#include "agent/internal/line_splitter.hpp"
#include "agent/internal/task_failure.hpp"
#include "core/log.hpp"
#include "platform/cgroup.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace yw::agent::process {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::experimental::concurrent_channel;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLog = "yw_agent::process";

// The writer's answer for one line: nothing when it was written.
using ReplyChannel = concurrent_channel<void(error_code, std::optional<Error>)>;

struct StdinLine {
  std::string text;
  std::shared_ptr<ReplyChannel> reply;
};

using StdinChannel = concurrent_channel<void(error_code, StdinLine)>;
// Never sent to; closed when its task ends, which wakes everyone waiting on it.
using DoneSignal = concurrent_channel<void(error_code)>;

Task<void> closed(std::shared_ptr<DoneSignal> signal) {
  co_await signal->async_receive(as_tuple(use_awaitable));
}

void log_task_failure(std::exception_ptr failure) { internal::log_task_failure(kLog, "process task failed", failure); }

class StderrRing final {
 public:
  void push(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() == kStderrLines) lines_.pop_front();
    lines_.push_back(std::move(line));
  }
  std::string joined() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines_[i];
    }
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

class LineReader final {
 public:
  LineReader(const asio::any_io_executor& executor, int fd, std::size_t buffer_bytes,
             internal::LineSplitter splitter = internal::LineSplitter(kMaxLineBytes))
      : pipe_(executor, fd), splitter_(std::move(splitter)), buffer_(buffer_bytes) {}

  Task<Result<std::optional<std::string>>> next() {
    for (;;) {
      if (ended_) co_return std::nullopt;
      auto line = splitter_.take(at_eof_);
      if (!line || *line) {
        ended_ = !line;
        co_return line;
      }
      if (at_eof_) {
        ended_ = true;
        co_return std::nullopt;
      }
      auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer_), as_tuple(use_awaitable));
      if (ec == asio::error::eof) {
        at_eof_ = true;
        continue;
      }
      if (ec) {
        ended_ = true;
        co_return fail("cannot read agent output", Error(ec.message()));
      }
      splitter_.append(std::string_view(buffer_.data(), n));
    }
  }

 private:
  asio::posix::stream_descriptor pipe_;
  internal::LineSplitter splitter_;
  std::vector<char> buffer_;
  bool at_eof_ = false;
  bool ended_ = false;
};

Task<void> stdin_writer(std::shared_ptr<StdinChannel> lines, std::shared_ptr<DoneSignal> done,
                        asio::posix::stream_descriptor pipe) {
  for (;;) {
    auto [ec, message] = co_await lines->async_receive(as_tuple(use_awaitable));
    if (ec) break;  // every sender is gone
    message.text.push_back('\n');
    auto [write_ec, written] =
        co_await asio::async_write(pipe, asio::buffer(message.text), as_tuple(use_awaitable));
    std::optional<Error> failure;
    if (write_ec) failure = Error(write_ec.message());
    error_code none;
    message.reply->try_send(none, std::move(failure));
    if (write_ec) break;
  }
  // Later writes fail at once; the child sees the end of its input as `pipe` closes.
  lines->close();
  done->close();
}

Task<void> stderr_logger(std::unique_ptr<LineReader> reader, std::string program_name,
                         std::shared_ptr<StderrRing> ring, std::uint32_t pid,
                         std::shared_ptr<DoneSignal> done) {
  for (;;) {
    auto line = co_await reader->next();
    if (!line || !*line) break;  // end, unreadable or not UTF-8: stop keeping lines
    if (log::enabled(log::Level::kDebug, "yw_agent::stderr"))
      log::debug("yw_agent::stderr", program_name + ": " + **line, {{"pid", std::to_string(pid)}});
    ring->push(std::move(**line));
  }
  done->close();
}

// The error the child's output ended on, kept by its reader for the exit report; the reader
// and the caller of wait_exit may run on different strands.
class Refusal final {
 public:
  void keep(const Error& why) {
    std::lock_guard lock(mutex_);
    why_ = why;
  }
  std::optional<Error> why() const {
    std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> why_;
};

// Waits up to `limit` for `child` to end; reaps it when it did.
Task<std::optional<platform::ExitStatus>> wait_child(platform::ChildProcess& child,
                                                     std::chrono::milliseconds limit) {
  if (auto status = child.try_wait()) co_return status;
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor ended(executor, ::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 3));
  asio::steady_timer timer(executor, limit);
  co_await (ended.async_wait(asio::posix::descriptor_base::wait_read, use_awaitable) ||
            timer.async_wait(use_awaitable));
  co_return child.try_wait();
}

// For a child that outlived every kill: reaped whenever it finally ends, without holding
// up the caller.
Task<void> reap_later(platform::ChildProcess child) {
  while (!child.try_wait()) co_await wait_child(child, std::chrono::hours(1));
}

// `refused`: the output was refused and the child stopped for it, which says more than the
// signal that stopped it.
std::string exit_report(const platform::ExitStatus& status, const std::optional<Error>& refused,
                        const std::string& stderr_text) {
  std::string code = refused ? refused->full() + "; process stopped"
                     : status.kind == platform::ExitStatus::Kind::kExited
                         ? "exit code " + std::to_string(status.value)
                         : "killed by signal " + std::to_string(status.value);
  if (stderr_text.empty()) return code;
  return code + ": " + tail_lines(stderr_text, 8);
}

// What finds a marked child's helpers: the marker they inherit, the session the child leads,
// which keeps those that cleared their environment, and where the system lets us make one,
// the child's own cgroup, which keeps every one of them.
struct Marks {
  std::string marker;  // kTreeVariable "=" value
  std::optional<platform::SessionMark> session;
  std::filesystem::path cgroup;  // none: not made
};

// Ends every helper that still carries the marker, is still in the session or in the cgroup.
// Waits for nothing.
void end_helpers(const Marks& marks) {
  platform::kill_marked(marks.marker);
  if (marks.session) platform::kill_session(*marks.session);
  if (!marks.cgroup.empty()) platform::kill_cgroup(marks.cgroup);
}

// The marks of the children still running, by pid, for kill_tree.
struct MarkerTable {
  std::mutex mutex;
  std::map<std::uint32_t, Marks> by_pid;
};

MarkerTable& markers() {
  static MarkerTable* const table = new MarkerTable;
  return *table;
}

// The first part of every marker value: this process, or the service it runs as; and the
// folder where the service keeps its running agents' sessions (none: not kept).
struct TreeOwner {
  std::mutex mutex;
  std::string text = std::to_string(::getpid());
  std::filesystem::path sessions;
};

TreeOwner& tree_owner() {
  static TreeOwner* const owner = new TreeOwner;
  return *owner;
}

// A marker value of its own, and the folder where its agent's session is kept (none: not
// kept), both taken from the owner at once.
struct NewMarker {
  std::string value;
  std::filesystem::path sessions;
};

NewMarker new_marker() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  NewMarker made;
  {
    std::lock_guard lock(tree_owner().mutex);
    made = {.value = tree_owner().text, .sessions = tree_owner().sessions};
  }
  made.value += "-" + std::to_string(counter.fetch_add(1) + 1) + "-" + std::to_string(salt & 0xffffffffu);
  return made;
}

constexpr std::string_view kServiceOwner = "svc";

// The service a marker value names ("svc.<pid>.<start ticks>.<service key>-..."), if any.
struct MarkerService {
  std::uint32_t pid = 0;
  std::uint64_t started = 0;
  std::string key;
};

std::optional<MarkerService> service_of(std::string_view value) {
  std::string_view owner = value.substr(0, value.find('-'));
  std::vector<std::string_view> parts;
  while (parts.size() < 4) {
    auto dot = owner.find('.');
    parts.push_back(owner.substr(0, dot));
    if (dot == std::string_view::npos) break;
    owner.remove_prefix(dot + 1);
  }
  if (parts.size() != 4 || parts[0] != kServiceOwner || parts[3].empty() || parts[3] != owner) return std::nullopt;
  MarkerService service{.key = std::string(parts[3])};
  auto number = [](std::string_view text, auto& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  if (!number(parts[1], service.pid) || !number(parts[2], service.started)) return std::nullopt;
  return service;
}

void forget_marker(std::uint32_t pid) {
  std::lock_guard lock(markers().mutex);
  markers().by_pid.erase(pid);
}

// Cleared for good after the system refused to put a child in its cgroup.
std::atomic<bool> cgroups_refused{false};

// Where the record of a running child is kept for the start after a crash, and what it holds:
// the session the child leads on the first line (empty when unknown), then "cgroup " and the
// folder of its cgroup.
constexpr std::string_view kCgroupLine = "cgroup ";

// The running child's record, named by its marker value; the file to remove once it is gone,
// or nothing when none is kept.
std::filesystem::path keep_record(const NewMarker& marker, const Marks& marks) {
  if (marker.sessions.empty()) return {};
  const std::filesystem::path file = marker.sessions / marker.value;
  std::string text = (marks.session ? marks.session->text() : std::string()) + "\n";
  if (!marks.cgroup.empty()) text += std::string(kCgroupLine) + marks.cgroup.string() + "\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool kept = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  if (kept) return file;
  log::warn(kLog, "cannot keep a running child's record for a start after a crash", {{"file", file.string()}});
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return {};
}

// Cgroups of children that are gone, still holding a process when they went: helpers just
// killed and not yet ended, or a finished routine's, which are the owner's. Tried again at
// each start of a child, so none stays once it is empty.
struct LeftCgroups {
  std::mutex mutex;
  std::vector<std::filesystem::path> folders;
};

LeftCgroups& left_cgroups() {
  static LeftCgroups* const left = new LeftCgroups;
  return *left;
}

void remove_left_cgroups() {
  std::lock_guard lock(left_cgroups().mutex);
  std::erase_if(left_cgroups().folders, [](const std::filesystem::path& folder) {
    return platform::remove_cgroup(folder) || !std::filesystem::exists(folder);
  });
}

// What a child that is gone leaves of its own: its record, and its cgroup once empty.
void forget_child(const std::filesystem::path& cgroup, const std::filesystem::path& record) {
  std::error_code ignored;
  if (!record.empty()) std::filesystem::remove(record, ignored);
  if (cgroup.empty() || platform::remove_cgroup(cgroup)) return;
  std::lock_guard lock(left_cgroups().mutex);
  left_cgroups().folders.push_back(cgroup);
}

struct MarkedStart {
  platform::ChildProcess child;
  Marks marks;
  std::filesystem::path record;  // kept while the child runs
};

// Every process it starts inherits the marker and is born in its cgroup; kill_tree finds it by
// the child's pid until forget_marker. The session is read before anything can reap the child,
// so a shell that ran `cmd &` and ended at once still gives it.
Result<MarkedStart> start_marked(platform::SpawnOptions options) {
  NewMarker marker = new_marker();
  options.env.insert_or_assign(std::string(kTreeVariable), marker.value);
  options.end_with_us = true;
  remove_left_cgroups();
  if (!cgroups_refused)
    if (auto made = platform::make_cgroup(marker.value)) options.cgroup = std::move(*made);
  auto child = platform::spawn(options);
  if (!child && !options.cgroup.empty()) {
    // Started without the cgroup, the refusal was the cgroup's: the marker and session stay.
    platform::remove_cgroup(options.cgroup);
    options.cgroup.clear();
    child = platform::spawn(options);
    if (child && !cgroups_refused.exchange(true))
      log::warn(kLog, "children cannot be put in cgroups of their own; their helpers are found by marker and session");
  }
  if (!child) return std::unexpected(std::move(child.error()));
  Marks marks{.marker = std::string(kTreeVariable) + "=" + marker.value,
              .session = platform::session_mark(child->pid()),
              .cgroup = options.cgroup};
  {
    std::lock_guard lock(markers().mutex);
    markers().by_pid.insert_or_assign(child->pid(), marks);
  }
  std::filesystem::path record = keep_record(marker, marks);
  return MarkedStart{std::move(*child), std::move(marks), std::move(record)};
}

}  // namespace

struct AgentOutput::Impl {
  LineReader reader;
  std::shared_ptr<Refusal> refusal;
};

struct AgentProcess::Impl {
  explicit Impl(const asio::any_io_executor& executor, platform::ChildProcess started)
      : stdin_lines(std::make_shared<StdinChannel>(executor, kStdinQueue)),
        writer_done(std::make_shared<DoneSignal>(executor, 0)),
        logger_done(std::make_shared<DoneSignal>(executor, 0)),
        stderr_lines(std::make_shared<StderrRing>()),
        child_lock(executor),
        pid(started.pid()),
        child(std::move(started)) {}
  ~Impl() {
    forget_marker(pid);
    // Whatever the agent left running ends with it.
    end_helpers(marks);
    forget_child(marks.cgroup, record);
  }

  Task<Result<void>> deliver(std::string line);
  // Both need `child_lock` held.
  Task<std::optional<platform::ExitStatus>> stop_child();
  void give_up_child(const asio::any_io_executor& executor);

  std::shared_ptr<StdinChannel> stdin_lines;
  std::shared_ptr<DoneSignal> writer_done;
  std::shared_ptr<DoneSignal> logger_done;
  std::shared_ptr<StderrRing> stderr_lines;
  std::shared_ptr<Refusal> refusal = std::make_shared<Refusal>();
  internal::AsyncMutex child_lock;
  const std::uint32_t pid;
  Marks marks;
  std::filesystem::path record;  // kept while the agent lives
  std::optional<platform::ChildProcess> child;
};

Task<Result<void>> AgentProcess::Impl::deliver(std::string line) {
  auto executor = co_await asio::this_coro::executor;
  auto reply = std::make_shared<ReplyChannel>(executor, 1);
  StdinLine message{std::move(line), reply};
  error_code none;
  auto [send_ec] = co_await stdin_lines->async_send(none, std::move(message), as_tuple(use_awaitable));
  if (send_ec) co_return fail("provider process is not accepting input");

  std::optional<std::optional<Error>> answer;
  auto receive = [](std::shared_ptr<ReplyChannel> from) -> Task<std::optional<std::optional<Error>>> {
    auto [ec, failure] = co_await from->async_receive(as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<std::optional<Error>>(std::move(failure));
  };
  auto received = receive(reply);
  auto stopped = closed(writer_done);
  auto first = co_await (std::move(received) || std::move(stopped));
  if (first.index() == 0) answer = std::move(std::get<0>(first));
  // The writer may have answered this line just before it stopped.
  if (!answer)
    reply->try_receive([&](error_code ec, std::optional<Error> failure) {
      if (!ec) answer = std::move(failure);
    });
  if (!answer) co_return fail("provider input writer stopped");
  if (*answer) co_return fail("provider input write failed", std::move(**answer));
  co_return Result<void>();
}

Task<std::optional<platform::ExitStatus>> AgentProcess::Impl::stop_child() {
  kill_tree(pid);
  auto status = co_await wait_child(*child, kExitWait);
  if (!status) {
    kill_tree(pid);
    status = co_await wait_child(*child, kExitWait);
  }
  // Helpers that were orphaned or escaped while we waited.
  end_helpers(marks);
  co_return status;
}

void AgentProcess::Impl::give_up_child(const asio::any_io_executor& executor) {
  log::warn(kLog, "process did not exit after being killed", {{"pid", std::to_string(pid)}});
  asio::co_spawn(executor, reap_later(std::move(*child)), log_task_failure);
  child.reset();
}

AgentOutput::AgentOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentOutput::AgentOutput(AgentOutput&&) noexcept = default;
AgentOutput& AgentOutput::operator=(AgentOutput&&) noexcept = default;
AgentOutput::~AgentOutput() = default;

Task<Result<std::optional<std::string>>> AgentOutput::next_line() {
  auto line = co_await impl_->reader.next();
  if (!line) impl_->refusal->keep(line.error());
  co_return line;
}

AgentProcess::AgentProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AgentProcess::~AgentProcess() {
  // The writer ends and closes the child's input; the child slot kills what still runs.
  impl_->stdin_lines->close();
}

std::uint32_t AgentProcess::pid() const { return impl_->pid; }

Task<Result<void>> AgentProcess::write_line(std::string line) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, kWriteLimit);
  auto delivery = impl_->deliver(std::move(line));
  auto expired = limit.async_wait(use_awaitable);
  auto first = co_await (std::move(delivery) || std::move(expired));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  kill_tree(impl_->pid);
  co_await kill();
  co_return fail("provider input write timed out; process stopped");
}

Task<void> AgentProcess::kill() {
  auto self = shared_from_this();
  auto guard = co_await impl_->child_lock.lock();
  if (!impl_->child) co_return;
  auto status = co_await impl_->stop_child();
  if (!status) impl_->give_up_child(co_await asio::this_coro::executor);
  impl_->child.reset();
}

Task<std::optional<std::string>> AgentProcess::wait_exit() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  auto guard = co_await impl_->child_lock.lock();
  if (!impl_->child) co_return std::nullopt;
  const std::optional<Error> refused = impl_->refusal->why();
  // A child whose output was refused is stopped at once: it may be blocked writing the rest.
  std::optional<platform::ExitStatus> status;
  if (!refused) status = co_await wait_child(*impl_->child, kExitWait);
  if (!status) status = co_await impl_->stop_child();
  if (!status) {
    impl_->give_up_child(executor);
    co_return std::nullopt;
  }
  impl_->child.reset();
  // The agent ended by itself; its helpers end with it, wherever they were reparented.
  end_helpers(impl_->marks);
  if (status->success() && !refused) co_return std::nullopt;
  // The child has ended, but its last error lines may still sit in the pipe: give the
  // logger a moment to reach the end, so the report carries them.
  asio::steady_timer limit(executor, kExitWait);
  auto logged = closed(impl_->logger_done);
  auto expired = limit.async_wait(use_awaitable);
  co_await (std::move(logged) || std::move(expired));
  co_return exit_report(*status, refused, recent_stderr());
}

std::string AgentProcess::recent_stderr() const { return impl_->stderr_lines->joined(); }

const std::string& AgentProcess::tree_marker() const { return impl_->marks.marker; }

struct Spawner {
  static Result<Spawned> spawn(const asio::any_io_executor& executor,
                               const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::filesystem::path& cwd, const platform::Environment& env) {
    auto started = start_marked({.program = program, .args = args, .cwd = cwd, .env = child_environment(env)});
    if (!started) return std::unexpected(std::move(started.error()));
    platform::ChildProcess& child = started->child;
    platform::UniqueFd in = child.take_stdin();
    platform::UniqueFd out = child.take_stdout();
    platform::UniqueFd err = child.take_stderr();
    if (!in || !out || !err) {
      forget_marker(child.pid());
      end_helpers(started->marks);
      forget_child(started->marks.cgroup, started->record);
      return fail(!in ? "no stdin" : !out ? "no stdout" : "no stderr");
    }

    auto impl = std::make_unique<AgentProcess::Impl>(executor, std::move(child));
    auto pid = impl->pid;
    impl->record = std::move(started->record);
    impl->marks = std::move(started->marks);
    asio::co_spawn(asio::make_strand(executor),
                   stdin_writer(impl->stdin_lines, impl->writer_done,
                                asio::posix::stream_descriptor(executor, in.release())),
                   log_task_failure);
    asio::co_spawn(asio::make_strand(executor),
                   stderr_logger(std::make_unique<LineReader>(executor, err.release(), kStderrBuffer,
                                                              internal::LineSplitter::cutting(kStderrLineBytes)),
                                 program.filename().string(), impl->stderr_lines, pid,
                                 impl->logger_done),
                   log_task_failure);
    auto output = std::unique_ptr<AgentOutput::Impl>(
        new AgentOutput::Impl{LineReader(executor, out.release(), kStdoutBuffer), impl->refusal});
    return Spawned{std::shared_ptr<AgentProcess>(new AgentProcess(std::move(impl))),
                   AgentOutput(std::move(output))};
  }
};

platform::Environment child_environment(const platform::Environment& env) {
  platform::Environment kept;
  for (const auto& [name, value] : env) {
    if (std::find(std::begin(kRemovedVariables), std::end(kRemovedVariables), name) ==
        std::end(kRemovedVariables))
      kept.emplace(name, value);
  }
  return kept;
}

Result<Spawned> spawn(const asio::any_io_executor& executor, const std::filesystem::path& program,
                      const std::vector<std::string>& args, const std::filesystem::path& cwd,
                      const platform::Environment& env) {
  return Spawner::spawn(executor, program, args, cwd, env);
}

std::string recent_stderr(const AgentProcess& process) { return process.recent_stderr(); }

MarkedChild::MarkedChild(MarkedChild&& other) noexcept
    : child_(std::move(other.child_)),
      session_(std::move(other.session_)),
      cgroup_(std::move(other.cgroup_)),
      record_(std::move(other.record_)) {
  other.child_.reset();
}

MarkedChild::~MarkedChild() {
  if (!child_) return;
  const std::uint32_t pid = child_->pid();
  child_.reset();
  forget_marker(pid);
  // What it left running is its owner's now: the next start leaves it alone.
  forget_child(cgroup_, record_);
}

Result<MarkedChild> spawn_marked(platform::SpawnOptions options) {
  auto started = start_marked(std::move(options));
  if (!started) return std::unexpected(std::move(started.error()));
  MarkedChild marked(std::move(started->child), std::move(started->marks.session));
  marked.cgroup_ = std::move(started->marks.cgroup);
  marked.record_ = std::move(started->record);
  return marked;
}

std::string tail_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  std::string joined;
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

Result<void> set_tree_owner(std::string_view service_key, const std::filesystem::path& sessions_folder) {
  if (service_key.empty() || service_key.find_first_of(".-=") != std::string_view::npos)
    return fail("invalid service key for agent markers");
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto started = platform::process_start_ticks(self);
  if (!started) return fail("cannot read when this process started");
  std::lock_guard lock(tree_owner().mutex);
  tree_owner().text = std::string(kServiceOwner) + "." + std::to_string(self) + "." + std::to_string(*started) +
                      "." + std::string(service_key);
  if (::mkdir(sessions_folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot make " + sessions_folder.string(), Error(std::strerror(errno)));
  tree_owner().sessions = sessions_folder;
  return {};
}

std::size_t end_orphaned_trees(const std::filesystem::path& sessions_folder) {
  auto runs = [](const MarkerService& service) {
    return platform::process_start_ticks(service.pid) == service.started;
  };
  std::set<std::uint32_t> found;
  std::vector<std::uint32_t> signalled;
  auto ended = [&](const std::vector<std::uint32_t>& killed) {
    found.insert(killed.begin(), killed.end());
    signalled.insert(signalled.end(), killed.begin(), killed.end());
  };
  // The records of the children that dead services for this folder still ran when they
  // ended: what those children started is in their cgroups, their sessions, or carries their
  // markers. A child that had ended left no record: what it left running is its owner's.
  std::set<std::string, std::less<>> kept_markers;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sessions_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string value = entry.path().filename().string();
    const auto service = service_of(value);
    if (service && runs(*service)) continue;
    if (service) {
      std::ifstream file(entry.path());
      std::string line;
      std::getline(file, line);
      if (auto mark = platform::SessionMark::parse(line)) ended(platform::kill_session(*mark));
      while (std::getline(file, line))
        if (line.starts_with(kCgroupLine)) ended(platform::kill_cgroup(line.substr(kCgroupLine.size())));
      kept_markers.insert(value);
    }
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
  // One look at every marked process serves all the markers.
  std::vector<std::uint32_t> marked;
  if (!kept_markers.empty())
    for (const auto& [pid, value] : platform::processes_with_variable(kTreeVariable))
      if (kept_markers.contains(value)) marked.push_back(pid);
  found.insert(marked.begin(), marked.end());
  const auto killed = platform::kill_trees(marked);
  signalled.insert(signalled.end(), killed.begin(), killed.end());
  // What the caller does next (failing the runs they belonged to) holds only once they are gone.
  if (auto left = platform::wait_ended(std::move(signalled), kOrphanEndWait); !left.empty())
    log::warn(kLog, std::to_string(left.size()) + " helper process(es) that an earlier run left did not end");
  // The cgroups that dead services' children left empty go; those a finished routine's
  // helpers still live in stay theirs.
  for (const std::string& name : platform::own_cgroups()) {
    const auto service = service_of(name);
    if (service && !runs(*service))
      platform::remove_cgroup(*platform::own_cgroup_folder() / (std::string(platform::kCgroupPrefix) + name));
  }
  return found.size();
}

void kill_all_trees() {
  std::vector<std::uint32_t> pids;
  {
    std::lock_guard lock(markers().mutex);
    for (const auto& [pid, marker] : markers().by_pid) pids.push_back(pid);
  }
  for (std::uint32_t pid : pids) kill_tree(pid);
}

void kill_tree(std::uint32_t pid) {
  platform::kill_tree(pid);
  std::optional<Marks> marks;
  {
    std::lock_guard lock(markers().mutex);
    if (auto found = markers().by_pid.find(pid); found != markers().by_pid.end()) marks = found->second;
  }
  if (marks) end_helpers(*marks);
}

}  // namespace yw::agent::process
