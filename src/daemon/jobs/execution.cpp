#include "daemon/jobs/execution.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/process.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "daemon/jobs/internal/cancel.hpp"
#include "platform/process.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::jobs {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using protocol::AgentStatus;
using protocol::RunStatus;

namespace {

RunOutcome outcome_of(RunStatus status, std::optional<std::string> output, std::optional<std::string> error,
                      std::optional<std::int32_t> exit_code = std::nullopt) {
  return RunOutcome{.status = status, .output = std::move(output), .error = std::move(error), .exit_code = exit_code};
}

RunOutcome failed(std::string error) { return outcome_of(RunStatus::kFailed, std::nullopt, std::move(error)); }

RunOutcome cancelled() { return outcome_of(RunStatus::kCanceled, std::nullopt, "cancelled"); }

std::string timed_out(std::uint64_t secs) { return "timed out after " + std::to_string(secs) + "s"; }

// The system's own words: the innermost cause of a failed start.
std::string system_text(const Error& error) {
  const Error* inner = &error;
  while (inner->cause() != nullptr) inner = inner->cause();
  return inner->message();
}

Task<std::string> collect(asio::posix::stream_descriptor& stream) {
  StreamTail tail;
  std::array<char, kReadPiece> piece;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (n > 0) tail.append(std::string_view(piece.data(), n));
    // A read error ends the stream where it stands.
    if (ec) break;
  }
  co_return std::move(tail).finish();
}

struct Printed {
  std::string out;
  std::string err;
};

// Both streams to their end and the process's exit. The exit is awaited after the streams,
// which changes nothing: it is only noticed, never waited for by blocking.
Task<Printed> completion(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                         asio::posix::stream_descriptor& exit_fd) {
  auto read_out = collect(out);
  auto read_err = collect(err);
  auto both = co_await (std::move(read_out) && std::move(read_err));
  (void)co_await exit_fd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return Printed{.out = std::move(std::get<0>(both)), .err = std::move(std::get<1>(both))};
}

Task<void> expired(asio::steady_timer& timer) { (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); }

asio::steady_timer::duration limit_of(std::uint64_t secs) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMaxTimeoutSecs)));
}

bool turn_over(AgentStatus status, std::uint32_t turns, bool seen_running) {
  return (status == AgentStatus::kIdle && turns != 0) || (status == AgentStatus::kClosed && seen_running) ||
         status == AgentStatus::kError;
}

// Until the agent's first turn is over, the hub ends, or its record cannot be read.
Task<void> turn_end(Hub::Subscription& hub, JobAgents& agents, const std::string& agent_id) {
  bool seen_running = false;
  for (;;) {
    HubReceived received = co_await hub.receive();
    if (const auto* item = std::get_if<HubItem>(&received)) {
      if (!item->event) continue;
      const auto* upsert = std::get_if<protocol::Event::AgentUpsert>(&item->event->body);
      if (upsert == nullptr || upsert->agent.id != agent_id) continue;
      const AgentStatus status = upsert->agent.status;
      if (turn_over(status, upsert->agent.usage.turns, seen_running)) co_return;
      if (status != AgentStatus::kClosed) seen_running = true;
    } else if (std::holds_alternative<Lagged>(received)) {
      auto record = co_await agents.get_record(agent_id);
      if (!record) co_return;
      if (record->status != AgentStatus::kClosed || record->usage.turns != 0) seen_running = true;
      if (turn_over(record->status, record->usage.turns, seen_running)) co_return;
    } else {
      co_return;
    }
  }
}

std::optional<std::string> last_text(const store::Store& store, const std::string& agent_id) {
  auto text = store.last_assistant_text(agent_id);
  if (!text) return std::nullopt;
  return *text;
}

bool is_executable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ShellProgram shell_program(const platform::Environment& env) {
  if (auto path = env.find("PATH"); path != env.end()) {
    std::string_view dirs = path->second;
    while (!dirs.empty()) {
      std::size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      // Only absolute entries: an empty or relative one would run whatever lies in our folder.
      if (dir.empty() || dir.front() != '/') continue;
      std::filesystem::path candidate = std::filesystem::path(dir) / "pwsh";
      if (is_executable(candidate))
        return ShellProgram{.path = candidate, .args = {"-NoProfile", "-NonInteractive", "-Command"}, .name = "pwsh"};
    }
  }
  return ShellProgram{.path = "/bin/sh", .args = {"-c"}, .name = "/bin/sh"};
}

StreamTail::StreamTail() { buffer_.reserve(kCombinedTail); }

void StreamTail::append(std::string_view piece) {
  buffer_.append(piece);
  if (buffer_.size() > 2 * kStreamTail) buffer_.erase(0, buffer_.size() - kStreamTail);
}

std::string StreamTail::finish() && {
  if (buffer_.size() > kStreamTail) buffer_.erase(0, buffer_.size() - kStreamTail);
  return std::move(buffer_);
}

std::string combine_output(std::string_view out, std::string_view err) {
  std::string text = yw::text::to_valid_utf8(out);
  if (!err.empty()) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += yw::text::to_valid_utf8(err);
  }
  if (text.size() <= kCombinedTail) return text;
  std::size_t from = text.size() - kCombinedTail;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return std::string(kEarlierCut) + text.substr(from);
}

protocol::AccessMode capped_mode(protocol::AccessMode mode, std::optional<protocol::AccessMode> cap) {
  if (!cap) return mode;
  return static_cast<int>(*cap) < static_cast<int>(mode) ? *cap : mode;
}

Task<RunOutcome> run_shell(const protocol::ShellAction& action, platform::Environment env, std::uint64_t timeout_secs,
                           std::shared_ptr<CancelSignal> cancel,
                           std::function<void(const platform::SessionMark&)> started) {
  std::filesystem::path cwd =
      action.cwd ? std::filesystem::path(*action.cwd) : std::filesystem::path(yw::text::to_valid_utf8(paths::home_dir().string()));
  ShellProgram shell = shell_program(env);
  // The system's "No such file or directory" would read as if the shell were missing.
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec))
    co_return failed("cannot start " + shell.name + ": folder does not exist: " + cwd.string());
  platform::SpawnOptions options{.program = shell.path,
                                 .args = shell.args,
                                 .cwd = cwd,
                                 .env = std::move(env),
                                 .stdin_mode = platform::Stdio::kNull,
                                 .stdout_mode = platform::Stdio::kPipe,
                                 .stderr_mode = platform::Stdio::kPipe};
  options.args.push_back(action.command);
  // Marked and tied as the agents' programs are: nothing of it outlives the service, even a crash.
  auto marked = agent::process::spawn_marked(std::move(options));
  if (!marked) co_return failed("cannot start " + shell.name + ": " + system_text(marked.error()));
  platform::ChildProcess* child = &marked->child();
  const std::uint32_t pid = child->pid();
  if (marked->session() && started) started(*marked->session());

  // Out of descriptors (or any other refusal): the run fails, the command does not run on.
  const int exit_copy = ::fcntl(child->exit_fd(), F_DUPFD_CLOEXEC, 3);
  if (exit_copy < 0) {
    const std::error_code refused(errno, std::generic_category());
    agent::process::kill_tree(pid);
    co_return failed("cannot start " + shell.name + ": " + refused.message());
  }
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor exit_fd(executor, exit_copy);
  asio::posix::stream_descriptor out(executor, child->take_stdout().release());
  asio::posix::stream_descriptor err(executor, child->take_stderr().release());
  asio::steady_timer timer(executor, limit_of(timeout_secs));

  auto done = completion(out, err, exit_fd);
  auto time_out = expired(timer);
  auto cancelled_wait = cancel->wait();
  auto first = co_await (std::move(done) || std::move(time_out) || std::move(cancelled_wait));

  if (first.index() != 0) {
    // The whole tree, before the child itself is dropped with what it printed.
    agent::process::kill_tree(pid);
    co_return first.index() == 1 ? failed(timed_out(timeout_secs)) : cancelled();
  }
  const Printed& printed = std::get<0>(first);
  std::string output = combine_output(printed.out, printed.err);
  std::optional<platform::ExitStatus> status = child->try_wait();
  if (!status) co_return outcome_of(RunStatus::kFailed, std::move(output), "cannot wait for the process");
  if (status->kind == platform::ExitStatus::Kind::kSignaled)
    co_return outcome_of(RunStatus::kFailed, std::move(output), "exited with a signal");
  const auto code = static_cast<std::int32_t>(status->value);
  if (code == 0) co_return outcome_of(RunStatus::kSucceeded, std::move(output), std::nullopt, 0);
  co_return outcome_of(RunStatus::kFailed, std::move(output), "exited with code " + std::to_string(code), code);
}

Task<RunOutcome> run_agent(std::shared_ptr<JobScheduler> scheduler, protocol::Job job, protocol::JobRun& run,
                           std::uint64_t timeout_secs, std::shared_ptr<CancelSignal> cancel) {
  const JobSchedulerDeps& deps = scheduler->deps();
  JobAgents& agents = *deps.agents;
  // Before the agent exists, so none of its updates is missed.
  Hub::Subscription hub = deps.hub.subscribe();
  const auto& action = std::get<protocol::AgentAction>(job.spec.action);
  protocol::AgentSpec spec = action.spec;
  spec.mode = capped_mode(spec.mode, deps.routine_max_mode);
  if (!spec.title || yw::text::trim(*spec.title).empty()) spec.title = job.spec.name;

  auto created = co_await agents.create(std::move(spec), job.id, run.id);
  if (!created) co_return failed(created.error().full());
  const std::string agent_id = created->id;
  run.agent_id = agent_id;
  scheduler->record_run(run);

  std::string prompt = action.prompt;
  auto sent = co_await agents.send(agent_id, std::move(prompt), run.id + "-prompt", "job:" + job.id);
  if (!sent) co_return failed(sent.error().full());

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit_of(timeout_secs));
  auto turn = turn_end(hub, agents, agent_id);
  auto time_out = expired(timer);
  auto cancelled_wait = cancel->wait();
  auto first = co_await (std::move(turn) || std::move(time_out) || std::move(cancelled_wait));

  if (first.index() == 1) {
    (void)co_await agents.interrupt(agent_id);
    co_return outcome_of(RunStatus::kFailed, last_text(deps.store, agent_id), timed_out(timeout_secs));
  }
  if (first.index() == 2) {
    (void)co_await agents.interrupt(agent_id);
    co_return cancelled();
  }
  RunOutcome outcome = outcome_of(RunStatus::kFailed, last_text(deps.store, agent_id), std::nullopt);
  if (auto summary = scheduler->last_turn_summary(agent_id)) {
    switch (summary->outcome) {
      case protocol::TurnOutcome::kCompleted: outcome.status = RunStatus::kSucceeded; break;
      case protocol::TurnOutcome::kFailed: outcome.error = summary->error.value_or("the agent turn failed"); break;
      case protocol::TurnOutcome::kInterrupted:
        outcome.status = RunStatus::kCanceled;
        outcome.error = "interrupted";
        break;
    }
    co_return outcome;
  }
  auto record = co_await agents.get_record(agent_id);
  outcome.error = record && record->last_error ? *record->last_error : "the agent stopped without finishing";
  co_return outcome;
}

}  // namespace yw::daemon::jobs
