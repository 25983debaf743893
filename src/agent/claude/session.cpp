/*
 * Launches Claude Code as a child process and carries out the operations of the running session.
 * Operations write lines or control requests to the child, while a separately spawned reader takes
 * its output; the two meet in ClaudeShared, whose turn flags are read and changed under turn_mutex
 * once the reader runs. The start sets up the shared state, spawns the reader, and only then sends
 * "initialize", since the answer arrives through the reader. Later requests follow one pattern:
 * build the JSON, await control_request, and pass its error on.
 */
#include "agent/claude/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "agent/claude/control.hpp"
#include "agent/claude/cost.hpp"
#include "agent/claude/messages.hpp"
#include "agent/claude/permissions.hpp"
#include "agent/claude/stream.hpp"
#include "agent/internal/deadline.hpp"
#include "agent/internal/start_gate.hpp"
#include "agent/internal/task_failure.hpp"
#include "agent/model_check.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace yw::agent::claude {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSessionLog = "yw_agent::claude";

// The caller must hold turn_mutex. Model, effort, access mode and cost baseline outlast a turn and
// are left alone.
void clear_turn_flags(ClaudeTurnState& turn) {
  turn.turn_active = false;
  turn.init_seen = false;
  turn.interrupt_pending = false;
  turn.interrupt_requested = false;
}

// Has the signature co_spawn expects of a completion handler for a coroutine without a result.
void log_reader_failure(std::exception_ptr failure) { internal::log_task_failure(kSessionLog, "claude reader failed", failure); }

}  // namespace

std::string_view cli_mode(protocol::AccessMode mode) {
  switch (mode) {
    case protocol::AccessMode::kReadOnly:
      return "plan";
    case protocol::AccessMode::kAsk:
      return "default";
    case protocol::AccessMode::kAuto:
      return "acceptEdits";
    case protocol::AccessMode::kFull:
      return "bypassPermissions";
  }
  // Reached only by a value outside the enumeration, which then gets the same word as kAsk.
  return "default";
}

std::vector<std::string> command_line(const StartOptions& options, std::string_view session_id) {
  std::vector<std::string> args{"-p",
                                "--output-format",
                                "stream-json",
                                "--input-format",
                                "stream-json",
                                "--verbose",
                                "--permission-prompt-tool",
                                "stdio",
                                "--include-partial-messages",
                                "--setting-sources",
                                "user,project,local",
                                "--allow-dangerously-skip-permissions",
                                "--permission-mode",
                                std::string(cli_mode(options.mode))};
  if (options.model) args.insert(args.end(), {"--model", *options.model});
  if (options.effort) args.insert(args.end(), {"--effort", *options.effort});
  // Presence is what counts: an empty prompt is still passed, as an empty word after its flag.
  if (options.system_prompt) args.insert(args.end(), {"--append-system-prompt", *options.system_prompt});
  for (std::string& word : mcp_config(options.mcp_servers)) args.push_back(std::move(word));
  if (options.questions_disallowed) args.insert(args.end(), {"--disallowedTools", "AskUserQuestion"});
  // The two flags exclude each other; when resuming, the `session_id` argument is not used.
  if (options.resume) {
    args.insert(args.end(), {"--resume", *options.resume});
  } else {
    args.insert(args.end(), {"--session-id", std::string(session_id)});
  }
  return args;
}

Task<Result<void>> ClaudeSession::send(std::string text, std::vector<protocol::ImageAttachment> images) {
  {
    std::lock_guard lock(shared->turn_mutex);
    // Flags left from the turn before must go first: a stale interrupt_requested would make the
    // new turn count as interrupted. Marking the turn active before the write lets an interrupt
    // that arrives during the write see it.
    clear_turn_flags(shared->turn);
    shared->turn.turn_active = true;
  }
  std::string line = user_message(text, images);
  // A long message is not held twice while its line is written.
  std::string().swap(text);
  std::vector<protocol::ImageAttachment>().swap(images);
  auto written = co_await process->write_line(std::move(line));
  if (written) co_return written;
  // A send abandoned at its deadline leaves the turn marked: the process is being killed
  // and the reader ends the turn.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return written;
  {
    std::lock_guard lock(shared->turn_mutex);
    // The line was not delivered, so no turn will run, and a later interrupt must find the session
    // idle.
    clear_turn_flags(shared->turn);
  }
  co_return written;
}

// Touches none of the turn flags, so a failed write leaves the running turn's state as it was.
Task<Result<void>> ClaudeSession::steer(std::string text, std::vector<protocol::ImageAttachment> images) {
  co_return co_await process->write_line(user_message(text, images));
}

Task<Result<void>> ClaudeSession::interrupt() {
  {
    std::lock_guard lock(shared->turn_mutex);
    ClaudeTurnState& turn = shared->turn;
    // With no active turn there is nothing to stop, and that counts as success.
    if (!turn.turn_active) co_return Result<void>();
    // Set before the request is sent, because the turn may end before the answer to the request
    // comes back.
    turn.interrupt_requested = true;
    if (!turn.init_seen) {
      // Claude Code has not begun the turn; the reader sends it at system init.
      turn.interrupt_pending = true;
      co_return Result<void>();
    }
  }
  json::Value request = json::Object{{"subtype", "interrupt"}};
  auto answer = co_await control_request(*this, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>();
}

Task<Result<void>> ClaudeSession::answer(std::string request_id, protocol::PermissionDecision decision) {
  // The qualified name is needed: a plain `answer` would find this member function instead of the
  // free one.
  co_return co_await claude::answer(*this, std::move(request_id), std::move(decision));
}

Task<Result<void>> ClaudeSession::set_mode(protocol::AccessMode mode) {
  co_return co_await set_permission_mode(*this, mode);
}

// The result is true when the wanted effort is the one already running, and false when it needs a
// restart. For a session started without an effort, asking for "sonnet" and "high" changes the
// model and yields false.
Task<Result<bool>> ClaudeSession::set_model(std::optional<std::string> model, std::optional<std::string> effort) {
  if (auto checked = check_model_args(model, effort); !checked) co_return std::unexpected(std::move(checked.error()));
  std::optional<std::string> running_model;
  std::optional<std::string> running_effort;
  {
    std::lock_guard lock(shared->turn_mutex);
    running_model = shared->turn.model;
    running_effort = shared->turn.effort;
  }
  if (model != running_model) {
    // No model is sent as JSON null.
    json::Value wanted = model ? json::Value(*model) : json::Value();
    json::Value request = json::Object{{"subtype", "set_model"}, {"model", std::move(wanted)}};
    auto answer = co_await control_request(*this, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The new model is recorded only after Claude Code has accepted it, so a refusal leaves the
    // old one to compare with next time.
    std::lock_guard lock(shared->turn_mutex);
    shared->turn.model = model;
  }
  co_return effort == running_effort;
}

Task<Result<void>> ClaudeSession::stop_task(std::string task_id) {
  json::Value request = json::Object{{"subtype", "stop_task"}, {"task_id", std::move(task_id)}};
  auto answer = co_await control_request(*this, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>();
}

Task<void> ClaudeSession::kill() { co_await process->kill(); }

Task<void> wait_for_start(ClaudeShared& shared) {
  if (shared.start_gate) co_await shared.start_gate->wait();
}

Task<Result<std::shared_ptr<ClaudeSession>>> start(StartOptions options, EventSender events) {
  if (auto checked = check_model_args(options.model, options.effort); !checked)
    co_return std::unexpected(std::move(checked.error()));
  // One id serves the command line, the cost baseline and the SessionStarted event.
  const std::string session_id = options.resume ? *options.resume : uuid::v4();
  auto executor = co_await asio::this_coro::executor;
  auto spawned = process::spawn(executor, options.program, command_line(options, session_id), options.cwd, options.env);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  auto shared = std::make_shared<ClaudeShared>(events, options.deadlines.control);
  shared->start_gate = std::make_shared<internal::StartGate>(executor);
  // Created right after the launch, so that every later exit from this coroutine, abandonment
  // included, passes through its destructor.
  internal::StartGuard guard(spawned->process->pid(), shared);
  // The turn state is filled without its lock, which works only because the reader has not been
  // spawned yet.
  shared->turn.cost_baseline =
      cost_baseline_for_session(session_id, options.resume.has_value(), std::move(options.cost_baseline));
  shared->turn.model = options.model;
  shared->turn.effort = options.effort;
  shared->turn.access_mode = options.mode;
  auto session = std::make_shared<ClaudeSession>(spawned->process, shared);
  asio::co_spawn(asio::make_strand(executor), stdout_reader(std::move(spawned->output), spawned->process, shared),
                 log_reader_failure);

  json::Value request = json::Object{{"subtype", "initialize"}, {"hooks", nullptr}};
  auto initialized = co_await control_request(*session, std::move(request));
  if (!initialized) {
    log::warn(kSessionLog, "claude: start failed: " + initialized.error().full());
    co_return fail("Claude Code did not finish initializing", std::move(initialized.error()));
  }
  if (const json::Value* models = initialized->find("models"); models && models->is_array()) {
    event::ModelsListed listed{collect_models(*models->if_array())};
    co_await events.send(std::move(listed));
  }
  event::SessionStarted started{session_id, options.model};
  co_await events.send(std::move(started));
  // Released last: if the start is abandoned while an event above waits to be sent, it still
  // counts as failed.
  guard.release();
  co_return session;
}

Task<Result<Provider>> start_provider(StartOptions options, EventSender events) {
  // Copied first, because `options` is moved away in the next statement.
  const Deadlines deadlines = options.deadlines;
  auto session = co_await start(std::move(options), events);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return Provider(std::move(*session), std::move(events), deadlines);
}

}  // namespace yw::agent::claude
