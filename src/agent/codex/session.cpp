/*
 * Runs a Codex app-server process and offers it as a session. start spawns the process, performs
 * the handshake, opens a thread and returns a CodexSession, whose methods turn calls into JSON
 * requests while read_loop consumes the process output on a strand. They share one CodexShared:
 * turn_mutex guards the turn state, server_requests_mutex the approvals awaiting an answer. A lock
 * covers only a short read or update and is released before any co_await, because a suspended
 * coroutine could resume on another thread or block others meanwhile. Mode, model and effort are
 * merely stored and reach Codex with the next send.
 */
#include "agent/codex/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "agent/hashed_label.hpp"
#include "agent/internal/start_gate.hpp"
#include "agent/internal/task_failure.hpp"
#include "agent/json_helpers.hpp"
#include "agent/model_check.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace yw::agent::codex {
namespace {

namespace asio = boost::asio;
using protocol::AccessMode;

constexpr std::string_view kSessionLog = "yw_agent::codex";
// Pause between two looks at the turn state while interrupt waits for the turn's id.
constexpr auto kTurnIdPoll = 50ms;

// Completion handler for the reader. co_spawn passes it the exception that ended read_loop, or a
// null pointer after a normal end.
void log_reader_failure(std::exception_ptr failure) { internal::log_task_failure(kSessionLog, "codex: reader failed", failure); }

std::string path_text(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

// The text item first, then one local file per image.
Result<json::Value> turn_input(const std::string& text, const std::vector<protocol::ImageAttachment>& images) {
  // The text item is present even when the text is empty, so the input has at least one element.
  json::Array input{json::Object{{"text", text}, {"text_elements", json::Array{}}, {"type", "text"}}};
  for (const protocol::ImageAttachment& image : images) {
    auto path = write_images(image.media_type, image.data_base64);
    // One image that cannot be stored fails the whole input, so a prompt is not sent with some of
    // its images missing.
    if (!path) return std::unexpected(std::move(path.error()));
    input.emplace_back(json::Object{{"path", std::move(*path)}, {"type", "localImage"}});
  }
  return json::Value(std::move(input));
}

// Model, effort and system prompt are not part of a resume. Model and effort follow with each
// turn/start; the system prompt is sent only when a thread is created.
json::Value resume_params(const StartOptions& options, const std::string& thread_id) {
  return json::Object{{"approvalPolicy", approval_policy(options.mode)},
                      {"cwd", path_text(options.cwd)},
                      {"excludeTurns", true},
                      {"sandbox", sandbox_mode(options.mode)},
                      {"threadId", thread_id}};
}

// Without a thread to resume it simply starts one. Otherwise it tries resume, then unarchive and
// resume again, and at last falls back to a new thread, so a lost thread costs the history but not
// the session. options is a reference that stays valid because start keeps its copy alive while it
// awaits this.
Task<Result<json::Value>> open_thread(std::shared_ptr<CodexShared> shared,
                                      std::shared_ptr<process::AgentProcess> process, const StartOptions& options) {
  if (!options.resume) co_return co_await thread_start(shared, process, options);
  const std::string& thread_id = *options.resume;
  auto resumed = co_await request(shared, process, "thread/resume", resume_params(options, thread_id));
  if (resumed) co_return resumed;
  // Keeps the first resume error. If unarchiving fails, that second error is dropped and this one
  // is reported; only a failed second resume replaces it.
  Error failure = std::move(resumed.error());
  // An archived thread resumes once it is unarchived.
  json::Value unarchive = json::Object{{"threadId", thread_id}};
  auto unarchived = co_await request(shared, process, "thread/unarchive", std::move(unarchive));
  if (unarchived) {
    auto again = co_await request(shared, process, "thread/resume", resume_params(options, thread_id));
    if (again) co_return again;
    failure = std::move(again.error());
  }
  log::warn(kSessionLog, "codex: resume " + thread_id + " failed: " + failure.full());
  // Tells the user that the conversation begins anew, since the fallback would otherwise look like
  // a successful resume.
  ProviderEvent notice = event::Notice{.code = "resume_failed",
                                       .text = "Could not resume the previous Codex thread: " + failure.message(),
                                       .level = protocol::NoticeLevel::kWarning};
  co_await emit(*shared, std::move(notice));
  co_return co_await thread_start(shared, process, options);
}

}  // namespace

// The approval half of an access mode; the sandbox half is sandbox_mode for a thread and
// sandbox_policy for a turn. Auto, for example, is "on-request" with a writable workspace, while
// ask pairs the same workspace with "untrusted".
std::string_view approval_policy(AccessMode mode) {
  switch (mode) {
    case AccessMode::kReadOnly:
    case AccessMode::kAuto:
      return "on-request";
    case AccessMode::kAsk:
      return "untrusted";
    case AccessMode::kFull:
      break;
  }
  return "never";
}

// The thread requests take these hyphenated names, whereas sandbox_policy builds the object for a
// turn. Ask and auto look alike here; the network access that sets auto apart is added only by the
// turn's policy.
std::string_view sandbox_mode(AccessMode mode) {
  switch (mode) {
    case AccessMode::kReadOnly:
      return "read-only";
    case AccessMode::kAsk:
    case AccessMode::kAuto:
      return "workspace-write";
    case AccessMode::kFull:
      break;
  }
  return "danger-full-access";
}

CodexSession::CodexSession(std::filesystem::path cwd, std::shared_ptr<process::AgentProcess> process,
                           std::shared_ptr<CodexShared> shared)
    : cwd_(std::move(cwd)), process_(std::move(process)), shared_(std::move(shared)) {}

// Starts a turn and returns once Codex has accepted it, not when the turn ends. The state is
// marked as running before the request goes out, so steer and interrupt see the turn even while
// the answer is pending. Each failure path has to undo that through not_running, or interrupt
// would go on waiting for a turn that never began.
Task<Result<void>> CodexSession::send(std::string text, std::vector<protocol::ImageAttachment> images) {
  std::optional<std::string> thread_id, model, effort;
  AccessMode mode = AccessMode::kAsk;
  {
    std::lock_guard lock(shared_->turn_mutex);
    CodexTurnState& t = shared_->turn;
    t.running = true;
    t.interrupt_requested = false;
    // Clears the previous turn's id. Otherwise steer or interrupt, called before the new id is
    // known, would address a finished turn.
    t.turn_id.reset();
    // The running total at this moment becomes the new turn's baseline; if the total is still
    // unknown, so is the baseline.
    t.usage_at_start = t.usage_total;
    t.usage_seen = false;
    thread_id = t.thread_id;
    model = t.model;
    effort = t.effort;
    // Copied under the lock, so a set_mode or set_model that arrives during the request affects
    // only the next turn.
    mode = t.access_mode.value_or(AccessMode::kAsk);
  }
  auto not_running = [this] {
    std::lock_guard lock(shared_->turn_mutex);
    shared_->turn.running = false;
  };
  if (!thread_id) {
    not_running();
    co_return fail("no Codex thread");
  }
  auto input = turn_input(text, images);
  if (!input) {
    not_running();
    co_return std::unexpected(std::move(input.error()));
  }
  json::Object params{{"approvalPolicy", approval_policy(mode)},
                      {"cwd", path_text(cwd_)},
                      {"input", std::move(*input)},
                      {"sandboxPolicy", sandbox_policy(mode)},
                      {"threadId", *thread_id}};
  // Left out when unset, so no model or effort is imposed on Codex for this turn.
  if (model) params.insert_or_assign("model", *model);
  if (effort) params.insert_or_assign("effort", *effort);
  auto answer = co_await request(shared_, process_, "turn/start", std::move(params));
  if (!answer) {
    not_running();
    co_return std::unexpected(std::move(answer.error()));
  }
  if (const json::Value* id = json_pointer(*answer, "/turn/id"); id && id->is_string()) {
    // A "turn/started" that came first already named the turn.
    std::lock_guard lock(shared_->turn_mutex);
    if (!shared_->turn.turn_id) shared_->turn.turn_id = *id->if_string();
  }
  co_return Result<void>();
}

// Adds input to the turn that is already running. Unlike interrupt, it does not wait for a missing
// turn id but fails at once, and a failure leaves the turn state as it was.
Task<Result<void>> CodexSession::steer(std::string text, std::vector<protocol::ImageAttachment> images) {
  std::string thread_id, turn_id;
  {
    std::lock_guard lock(shared_->turn_mutex);
    const CodexTurnState& t = shared_->turn;
    if (!t.running) co_return fail("no turn is running");
    if (!t.thread_id) co_return fail("no Codex thread");
    if (!t.turn_id) co_return fail("the turn has no id yet");
    thread_id = *t.thread_id;
    turn_id = *t.turn_id;
  }
  auto input = turn_input(text, images);
  if (!input) co_return std::unexpected(std::move(input.error()));
  // The id was read together with the running flag, so the request names the turn that was current
  // then, even if another begins in the meantime.
  json::Value params =
      json::Object{{"expectedTurnId", turn_id}, {"input", std::move(*input)}, {"threadId", thread_id}};
  auto answer = co_await request(shared_, process_, "turn/steer", std::move(params));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>();
}

Task<Result<void>> CodexSession::interrupt() {
  // Codex names the turn only after it began; the caller's limit bounds this wait.
  for (;;) {
    bool running = false;
    std::optional<std::string> thread_id, turn_id;
    {
      std::lock_guard lock(shared_->turn_mutex);
      CodexTurnState& t = shared_->turn;
      // Set only while a turn runs, so a late interrupt does not mark a turn that is over. send
      // clears it for the next one.
      if (t.running) t.interrupt_requested = true;
      running = t.running;
      thread_id = t.thread_id;
      turn_id = t.turn_id;
    }
    // Nothing to stop counts as success. This also ends the wait when the turn finishes, or fails
    // to start, before it ever gets an id.
    if (!running) co_return Result<void>();
    if (thread_id && turn_id) {
      json::Value params = json::Object{{"threadId", *thread_id}, {"turnId", *turn_id}};
      auto answer = co_await request(shared_, process_, "turn/interrupt", std::move(params));
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      co_return Result<void>();
    }
    // Suspends this coroutine without blocking its thread, then reads the state afresh. If
    // interrupt arrives while turn/start is unanswered, it comes round every 50 ms until the id
    // appears.
    asio::steady_timer pause(co_await asio::this_coro::executor, kTurnIdPoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Replies to a request that Codex made of us. The entry is copied out, turned into the result its
// method expects, and erased only after the reply is written; if the method is unknown or the
// write fails, it stays in the map.
Task<Result<void>> CodexSession::answer(std::string request_id, protocol::PermissionDecision decision) {
  std::optional<ServerRequest> pending;
  {
    std::lock_guard lock(shared_->server_requests_mutex);
    if (auto found = shared_->server_requests.find(request_id); found != shared_->server_requests.end())
      pending = found->second;
  }
  if (!pending) co_return fail("approval request is no longer pending");

  const auto* allow = std::get_if<protocol::decision::Allow>(&decision);
  const auto* deny = std::get_if<protocol::decision::Deny>(&decision);
  json::Value result;
  const std::string& method = pending->method;
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    std::string_view choice = "accept";
    if (allow && allow->remember) choice = "acceptForSession";
    // A denial that also interrupts becomes "cancel"; a plain one is "decline".
    if (deny) choice = deny->interrupt ? "cancel" : "decline";
    result = json::Object{{"decision", choice}};
  } else if (method == "item/permissions/requestApproval") {
    if (allow) {
      // Grants exactly the permissions that were asked for, for the session or for this turn
      // alone. Other decisions return an empty set, which grants nothing.
      const json::Value* asked = pending->params.find("permissions");
      result = json::Object{{"permissions", asked ? *asked : json::Value(json::Object{})},
                            {"scope", allow->remember ? "session" : "turn"}};
    } else {
      result = json::Object{{"permissions", json::Object{}}};
    }
  } else if (method == "item/tool/requestUserInput") {
    result = user_input_answers(pending->params, decision);
  } else {
    co_return fail("cannot answer " + method);
  }

  // The reply must carry the id Codex gave its request, which is kept apart from request_id, the
  // key used on our side. It is written directly because nothing comes back for it.
  json::Value reply = json::Object{{"id", pending->rpc_id}, {"result", std::move(result)}};
  auto written = co_await process_->write_line(json::to_text(reply));
  if (!written) co_return std::unexpected(std::move(written.error()));
  {
    std::lock_guard lock(shared_->server_requests_mutex);
    shared_->server_requests.erase(request_id);
  }
  co_return Result<void>();
}

// Takes effect with the next send; a turn already under way keeps the policies it was started
// with.
Task<Result<void>> CodexSession::set_mode(AccessMode mode) {
  std::lock_guard lock(shared_->turn_mutex);
  shared_->turn.access_mode = mode;
  co_return Result<void>();
}

// Both values are replaced together, and an unset one clears the earlier choice. The check comes
// first, so a rejected pair leaves the stored one untouched.
Task<Result<bool>> CodexSession::set_model(std::optional<std::string> model, std::optional<std::string> effort) {
  auto checked = check_model_args(model, effort);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  std::lock_guard lock(shared_->turn_mutex);
  shared_->turn.model = std::move(model);
  shared_->turn.effort = std::move(effort);
  co_return true;
}

Task<Result<void>> CodexSession::stop_task(std::string) { co_return fail("this agent has no background tasks to stop"); }

Task<void> CodexSession::kill() { co_await process_->kill(); }

// Effort is not sent here; it goes out with each turn/start.
Task<Result<json::Value>> thread_start(std::shared_ptr<CodexShared> shared,
                                       std::shared_ptr<process::AgentProcess> process, const StartOptions& options) {
  json::Object params{{"approvalPolicy", approval_policy(options.mode)},
                      {"cwd", path_text(options.cwd)},
                      {"sandbox", sandbox_mode(options.mode)}};
  if (options.system_prompt) params.insert_or_assign("developerInstructions", *options.system_prompt);
  if (options.model) params.insert_or_assign("model", *options.model);
  co_return co_await request(std::move(shared), std::move(process), "thread/start", std::move(params));
}

// The order of the steps matters: the arguments are checked before a process exists, the shared
// state is filled before the reader can see it, and the reader runs before the first request,
// whose answer arrives through the process output. guard covers the steps after the spawn and is
// released only on full success, so each early return leaves with it still armed.
Task<Result<std::shared_ptr<CodexSession>>> start(StartOptions options, EventSender events) {
  auto checked = check_model_args(options.model, options.effort);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // path_text would alter a path that is not valid UTF-8, and Codex would then be told another
  // folder than the one its process runs in.
  if (!text::is_valid_utf8(options.cwd.native())) co_return fail("the working folder is not valid UTF-8 text");

  std::vector<std::string> args{"app-server"};
  for (std::string& word : mcp_config_overrides(options.mcp_servers)) args.push_back(std::move(word));
  auto executor = co_await asio::this_coro::executor;
  auto spawned = process::spawn(executor, options.program, args, options.cwd, options.env);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  std::shared_ptr<process::AgentProcess> process = spawned->process;
  auto shared = std::make_shared<CodexShared>();
  shared->start_gate = std::make_shared<internal::StartGate>(executor);
  internal::StartGuard guard(process->pid(), shared);
  shared->request_prefix = hashed_label("codex", options.agent_id) + "-";
  shared->events = events;
  shared->request_limit = options.deadlines.request;
  {
    std::lock_guard lock(shared->turn_mutex);
    CodexTurnState& t = shared->turn;
    // A resumed thread's earlier totals are unknown until Codex reports them.
    if (!options.resume) t.usage_total = TokenCounts{.input = 0, .output = 0, .cached_input = 0};
    t.usage_at_start = t.usage_total;
    t.model = options.model;
    t.effort = options.effort;
    t.access_mode = options.mode;
  }
  // The strand keeps the reader's handlers from running at the same time as one another, even on
  // an executor with several threads.
  asio::co_spawn(asio::make_strand(executor), read_loop(std::move(spawned->output), shared, process),
                 log_reader_failure);

  auto initialized = co_await request(shared, process, "initialize", initialize_params());
  if (!initialized) co_return fail("Codex app-server did not initialize", std::move(initialized.error()));
  // A notification has no id and gets no answer, so it is written as a line instead of going
  // through request.
  json::Value notification = json::Object{{"method", "initialized"}, {"params", json::Object{}}};
  auto written = co_await process->write_line(json::to_text(notification));
  if (!written) co_return std::unexpected(std::move(written.error()));

  json::Value no_params = json::Object{};
  auto listed = co_await request(shared, process, "model/list", std::move(no_params));
  // The model list is optional: a failure is logged and the start goes on, without a ModelsListed
  // event.
  if (listed) {
    ProviderEvent models = event::ModelsListed{.models = models_from_list(*listed)};
    co_await emit(*shared, std::move(models));
  } else {
    log::warn(kSessionLog, "codex: model/list failed: " + listed.error().full());
  }

  auto thread = co_await open_thread(shared, process, options);
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  const json::Value* thread_id = json_pointer(*thread, "/thread/id");
  // Without an id no turn could be addressed, so this ends the start although the request itself
  // succeeded.
  if (!thread_id || !thread_id->is_string()) co_return fail("thread response has no id");
  // The model Codex reports for the thread, which can differ from the one requested and stays
  // unset if it names none.
  std::optional<std::string> model = json_str(*thread, "model");
  {
    std::lock_guard lock(shared->turn_mutex);
    // From here on send and steer find a thread; before this they refuse with "no Codex thread".
    shared->turn.thread_id = *thread_id->if_string();
  }
  ProviderEvent started = event::SessionStarted{.session_ref = *thread_id->if_string(), .model = std::move(model)};
  co_await emit(*shared, std::move(started));

  guard.release();
  co_return std::make_shared<CodexSession>(options.cwd, std::move(process), std::move(shared));
}

Task<Result<Provider>> start_provider(StartOptions options, EventSender events) {
  // Copied first, because options is moved into start on the next line. events is passed to start
  // as a copy, since the Provider needs it afterwards.
  const Deadlines deadlines = options.deadlines;
  auto session = co_await start(std::move(options), events);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return Provider(std::move(*session), std::move(events), deadlines);
}

}  // namespace yw::agent::codex
