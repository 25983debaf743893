/*
 * Drives one agent process through the Agent Client Protocol: start spawns it, performs the
 * handshake, resumes or creates a session and reports it, after which AcpSession sends prompts and
 * permission answers. AcpShared is the state common to the session, the reader and the spawned
 * turn tasks. Its mutexes are held for short blocks and released before any co_await, so values
 * needed later are copied or swapped out first. The reader has to run before the first request,
 * and the session id has to be stored before a prompt or an option change can succeed.
 */
#include "agent/acp/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "agent/acp/client.hpp"
#include "agent/acp/mapping.hpp"
#include "agent/hashed_label.hpp"
#include "agent/internal/reply_slot.hpp"
#include "agent/internal/start_gate.hpp"
#include "agent/internal/task_failure.hpp"
#include "agent/json_helpers.hpp"
#include "agent/model_check.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace yw::agent::acp {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSessionLog = "yw_agent::acp";

// Completion handler for the coroutines spawned below; an exception that leaves one of them
// arrives here, as no caller awaits them.
void log_task_failure(std::exception_ptr failure) { internal::log_task_failure(kSessionLog, "acp: task failed", failure); }

// Session updates are dropped while set; cleared however the load ends.
class LoadingFlag final {
 public:
  explicit LoadingFlag(AcpShared& shared) : shared_(shared) { set(true); }
  LoadingFlag(const LoadingFlag&) = delete;
  LoadingFlag& operator=(const LoadingFlag&) = delete;
  ~LoadingFlag() { set(false); }

 private:
  void set(bool on) {
    // Locked for each change and not for the lifetime of the flag, so other tasks can use the
    // state while the load is awaited.
    std::lock_guard lock(shared_.state_mutex);
    shared_.state.loading = on;
  }
  // Only a reference, so the shared state must outlive the flag; resume_session ensures it by
  // holding a shared_ptr.
  AcpShared& shared_;
};

// Returns a copy, because start replaces the provider id with the agent's own name after the
// handshake.
std::string agent_name(AcpShared& shared) {
  std::lock_guard lock(shared.state_mutex);
  return shared.state.agent_name;
}

// An agent's error answer in words the user can act on.
Error readable(AcpShared& shared, const AcpRpcError& error) { return Error(rpc_error(agent_name(shared), error)); }

// A native path may hold bytes that are not UTF-8, which JSON text cannot carry.
std::string path_text(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

// Common to session/new, session/load and session/resume; the last two add a "sessionId".
json::Value session_params(const StartOptions& options) {
  auto servers = mcp_servers_json(options.mcp_servers);
  return json::Object{{"cwd", path_text(options.cwd)},
                      {"mcpServers", json::Array(std::make_move_iterator(servers.begin()),
                                                 std::make_move_iterator(servers.end()))}};
}

// The agent's own session, loaded or resumed; the result holds its configuration options.
Task<Result<json::Value>> resume_session(std::shared_ptr<AcpShared> shared,
                                         std::shared_ptr<process::AgentProcess> process,
                                         const StartOptions& options, const json::Value& capabilities) {
  json::Value params = session_params(options);
  // The params were just built as an object, so if_object() is not null here. The caller must have
  // checked that options.resume is set.
  params.if_object()->insert_or_assign("sessionId", *options.resume);
  const json::Value* resume = json_pointer(capabilities, "/sessionCapabilities/resume");
  const json::Value* load = capabilities.find("loadSession");
  AcpReply answer;
  // Resuming is preferred to loading. Any value but null announces it, so an empty object is
  // enough, whereas "loadSession" must be the boolean true.
  if (resume && !resume->is_null()) {
    answer = co_await request(shared, process, "session/resume", std::move(params));
  } else if (load && load->if_bool() && *load->if_bool()) {
    // In this protocol session/load replays the old conversation as updates, which would otherwise
    // appear as new output. The flag lives until the answer has arrived.
    LoadingFlag loading(*shared);
    answer = co_await request(shared, process, "session/load", std::move(params));
  } else {
    co_return fail("this agent cannot resume sessions");
  }
  if (!answer) co_return std::unexpected(readable(*shared, answer.error()));
  co_return std::move(*answer);
}

// The pointer leads into `result`, so it is valid only while that value is neither changed nor
// destroyed. The first option of the category wins.
const json::Value* option_of(const json::Value& result, std::string_view category) {
  const json::Value* options = result.find("configOptions");
  if (!options || !options->if_array()) return nullptr;
  for (const json::Value& option : *options->if_array()) {
    if (option.is_object() && json_str(option, "category") == category) return &option;
  }
  return nullptr;
}

// session/cancel for the running turn, then every open permission request answered
// "cancelled" and reported resolved. Nothing when no turn runs.
Task<Result<void>> cancel_turn(std::shared_ptr<AcpShared> shared, std::shared_ptr<process::AgentProcess> process) {
  std::optional<std::string> session_id;
  {
    std::lock_guard lock(shared->state_mutex);
    // Filling session_id only here makes it double as the sign that a turn is running; when it
    // stays empty, the call succeeds without sending anything.
    if (shared->state.turn_running) {
      shared->state.interrupt_requested = true;
      session_id = shared->state.session_id;
    }
  }
  if (!session_id) co_return Result<void>();
  // A notification: it has no "id", so no answer is awaited and it is written directly instead of
  // through request.
  json::Value cancel = json::Object{
      {"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", json::Object{{"sessionId", *session_id}}}};
  auto written = co_await process->write_line(json::to_text(cancel));
  if (!written) co_return written;

  std::map<std::string, AcpPermissionWait> open;
  {
    std::lock_guard lock(shared->permissions_mutex);
    // Takes all open requests out in one step, so a later call of answer finds none of them, and
    // the lock is not held during the writes below.
    open.swap(shared->permissions);
  }
  for (auto& [key, wait] : open) {
    // The outer "outcome" is the result's member and the inner one its value, the same nesting
    // that answer sends.
    json::Value cancelled = json::Object{{"outcome", json::Object{{"outcome", "cancelled"}}}};
    auto answered = co_await send_result(*process, wait.rpc_id, std::move(cancelled));
    if (!answered) co_return answered;
    ProviderEvent resolved = event::RequestResolved{.request_id = key};
    co_await emit(*shared, std::move(resolved));
  }
  co_return Result<void>();
}

// The "models" of a session result ({"availableModels": [{"modelId", "name"}], ...}).
std::vector<protocol::ModelInfo> listed_models(const json::Value& session, const std::optional<std::string>& current) {
  std::vector<protocol::ModelInfo> models;
  const json::Value* available = json_pointer(session, "/models/availableModels");
  if (!available || !available->if_array()) return models;
  for (const json::Value& entry : *available->if_array()) {
    std::optional<std::string> id = json_str(entry, "modelId");
    // An entry without an id could not be selected, so it is left out; one without a name is
    // labelled with its id.
    if (!id) continue;
    std::string label = json_str(entry, "name").value_or(*id);
    // Compared before the id is moved from on the next line. With no current model nothing is
    // marked as default.
    const bool is_current = id == current;
    models.push_back(protocol::ModelInfo{.id = std::move(*id), .label = std::move(label), .is_default = is_current});
  }
  return models;
}

}  // namespace

Task<void> emit(AcpShared& shared, ProviderEvent event) { return internal::emit_unless_disowned(shared, std::move(event)); }

Task<void> close_stream(AcpShared& shared) {
  std::optional<std::string> key;
  bool reasoning = false;
  {
    std::lock_guard lock(shared.state_mutex);
    // Taking the key and clearing it is one step under the lock, so of two concurrent callers only
    // one reports the end of the text. With no open stream no event is sent.
    key = std::exchange(shared.state.stream_key, std::nullopt);
    reasoning = shared.state.stream_reasoning;
  }
  if (!key) co_return;
  ProviderEvent done = event::TextDone{.key = std::move(*key), .text = std::nullopt, .reasoning = reasoning};
  co_await emit(shared, std::move(done));
}

Task<void> resolve_permissions(AcpShared& shared) {
  return internal::resolve_waiting(shared, shared.permissions_mutex, shared.permissions);
}

AcpSession::AcpSession(std::shared_ptr<process::AgentProcess> process, std::shared_ptr<AcpShared> shared)
    : process_(std::move(process)), shared_(std::move(shared)) {}

// Claims the turn, reports it as started, registers a reply slot and writes session/prompt.
// Success means that the prompt was written, not that the turn has ended; await_turn takes over
// from there.
Task<Result<void>> AcpSession::send(std::string text, std::vector<protocol::ImageAttachment> images) {
  std::string session_id;
  std::optional<std::string> preamble;
  bool images_accepted = false;
  {
    std::lock_guard lock(shared_->state_mutex);
    AcpState& s = shared_->state;
    // Checked and set under one lock, so two concurrent calls cannot both start a turn.
    if (s.turn_running) co_return fail("a turn is already running");
    s.turn_running = true;
    s.interrupt_requested = false;
    ++s.turn_seq;
    s.turn_started_at = std::chrono::steady_clock::now();
    // The running total itself is not reset here; its value at this moment is kept as the turn's
    // starting point.
    s.cost_at_turn_start = s.cost_total;
    s.turn_usage.reset();
    if (!s.session_id) {
      // Undoes the claim made above; otherwise every later send would be refused because a turn is
      // running.
      s.turn_running = false;
      co_return fail("no ACP session");
    }
    session_id = *s.session_id;
    // Taken out on use, so the preamble goes with one prompt only. This stands after the session
    // check, so a call refused there does not use it up.
    preamble = std::exchange(s.preamble, std::nullopt);
    images_accepted = s.prompt_images;
  }

  // With the preamble "P" and the text "hi" the first prompt reads "P\n\nhi"; the next one is the
  // bare text.
  json::Array prompt{json::Object{{"text", preamble ? *preamble + "\n\n" + text : text}, {"type", "text"}}};
  if (!images.empty() && images_accepted) {
    for (const protocol::ImageAttachment& image : images)
      prompt.emplace_back(json::Object{{"data", image.data_base64}, {"mimeType", image.media_type}, {"type", "image"}});
  } else if (!images.empty()) {
    // Images the agent cannot take do not fail the turn: the user gets a warning and the text is
    // still sent.
    ProviderEvent notice = event::Notice{.code = "images_unsupported",
                                         .text = "This agent does not accept images; sent the text only",
                                         .level = protocol::NoticeLevel::kWarning};
    co_await emit(*shared_, std::move(notice));
  }
  // Emitted before the prompt is written, so that nothing the agent sends in reply can come ahead
  // of the start of the turn.
  ProviderEvent started = event::TurnStarted{};
  co_await emit(*shared_, std::move(started));

  // The slot exists before the line is written, so an answer at once is not lost.
  const std::uint64_t id = shared_->next_id.fetch_add(1);
  auto slot = internal::make_reply_slot<AcpReply>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(shared_->pending_mutex);
    shared_->pending.insert_or_assign(id, std::move(slot.sender));
  }
  json::Value line = json::Object{
      {"id", id},
      {"jsonrpc", "2.0"},
      {"method", "session/prompt"},
      {"params", json::Object{{"prompt", std::move(prompt)}, {"sessionId", session_id}}}};
  auto written = co_await process_->write_line(json::to_text(line));
  if (!written) {
    {
      std::lock_guard lock(shared_->pending_mutex);
      // No answer will come for a prompt that was not written, so its slot must not stay behind.
      shared_->pending.erase(id);
    }
    // The turn was reported as started, so it ends here, unless the reader, seeing the
    // output end, has ended it already.
    bool running = false;
    {
      std::lock_guard lock(shared_->state_mutex);
      // The old value tells who ends the turn: true means that nobody has yet, so TurnEnded is
      // sent below; false means that it was already ended and a second event would be wrong.
      running = std::exchange(shared_->state.turn_running, false);
      shared_->state.interrupt_requested = false;
      shared_->state.turn_started_at.reset();
    }
    if (running) {
      protocol::TurnSummary summary;
      summary.outcome = protocol::TurnOutcome::kFailed;
      summary.error = written.error().full();
      ProviderEvent ended = event::TurnEnded{.summary = std::move(summary)};
      co_await emit(*shared_, std::move(ended));
    }
    // The error is moved out only here, because the summary above still reads it.
    co_return std::unexpected(std::move(written.error()));
  }
  // The agent's answer is awaited on a strand of its own, so this call returns at once and
  // interrupt or answer can be used while the turn runs.
  asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), await_turn(shared_, std::move(slot.receiver)),
                 log_task_failure);
  co_return Result<void>();
}

Task<Result<void>> AcpSession::steer(std::string, std::vector<protocol::ImageAttachment>) {
  co_return fail("ACP agents take one prompt at a time");
}

Task<Result<void>> AcpSession::interrupt() { co_return co_await cancel_turn(shared_, process_); }

// Works on a copy of the waiting entry, since the lock cannot be held across the write and
// cancel_turn may empty the map meanwhile. The entry is erased only after a successful write, so a
// failed one can be tried again.
Task<Result<void>> AcpSession::answer(std::string request_id, protocol::PermissionDecision decision) {
  std::optional<AcpPermissionWait> wait;
  {
    std::lock_guard lock(shared_->permissions_mutex);
    if (auto found = shared_->permissions.find(request_id); found != shared_->permissions.end())
      wait = found->second;
  }
  // Covers unknown ids as well as requests already answered or cancelled.
  if (!wait) co_return fail("permission request is no longer pending");
  json::Value result = json::Object{{"outcome", choose_permission_option(wait->options, decision)}};
  auto written = co_await send_result(*process_, wait->rpc_id, std::move(result));
  if (!written) co_return written;
  {
    std::lock_guard lock(shared_->permissions_mutex);
    // Erasing by key does nothing if cancel_turn has removed the entry in the meantime.
    shared_->permissions.erase(request_id);
  }
  const auto* deny = std::get_if<protocol::decision::Deny>(&decision);
  // The denial is delivered first and the turn cancelled after it.
  if (deny && deny->interrupt) {
    auto cancelled = co_await cancel_turn(shared_, process_);
    // Only logged: the denial has reached the agent, so returning an error would wrongly say that
    // the answer failed.
    if (!cancelled)
      log::warn(kSessionLog, "denial delivered, but interrupt failed: " + cancelled.error().full());
  }
  co_return Result<void>();
}

// The mode is kept on this side alone; nothing is sent to the agent, so the call cannot be refused
// by it.
Task<Result<void>> AcpSession::set_mode(protocol::AccessMode mode) {
  {
    std::lock_guard lock(shared_->state_mutex);
    shared_->state.access_mode = mode;
  }
  co_return Result<void>();
}

// Both arguments are checked before anything is sent. A refused model fails the call before the
// effort is tried, whereas a refused effort is only logged and the result is still true.
Task<Result<bool>> AcpSession::set_model(std::optional<std::string> model, std::optional<std::string> effort) {
  auto checked = check_model_args(model, effort);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (model) {
    auto set = co_await set_config_option(shared_, process_, ConfigOption::kModel, *model);
    if (!set) co_return std::unexpected(std::move(set.error()));
  }
  if (effort) {
    auto set = co_await set_config_option(shared_, process_, ConfigOption::kEffort, *effort);
    if (!set) log::debug(kSessionLog, "acp: effort " + *effort + " not applied: " + set.error().full());
  }
  co_return true;
}

Task<Result<void>> AcpSession::stop_task(std::string) { co_return fail("this agent has no background tasks to stop"); }

Task<void> AcpSession::kill() { co_await process_->kill(); }

// The label falls back to the value; an element without a string "value" is not a choice.
std::optional<ConfigChoice> config_choice(const json::Value& element) {
  std::optional<std::string> value = json_str(element, "value");
  if (!value) return std::nullopt;
  std::string label = json_str(element, "name").value_or(*value);
  return ConfigChoice{.value = std::move(*value), .label = std::move(label)};
}

// Flattens groups in list order: a group holding a and b, followed by a plain c, gives a, b, c.
// The group's own name is dropped.
std::vector<ConfigChoice> config_choices(const json::Value& option) {
  std::vector<ConfigChoice> choices;
  const json::Value* list = option.find("options");
  if (!list || !list->if_array()) return choices;
  auto take = [&](const json::Value& element) {
    if (auto choice = config_choice(element)) choices.push_back(std::move(*choice));
  };
  for (const json::Value& element : *list->if_array()) {
    const json::Value* group = element.find("options");
    if (group && group->if_array()) {
      for (const json::Value& inner : *group->if_array()) take(inner);
    } else {
      take(element);
    }
  }
  return choices;
}

// Returns the whole result beside the id, because start reads the options and models from it.
// `options` is a reference and must stay alive until the call has been awaited.
Task<Result<NewSession>> new_session(std::shared_ptr<AcpShared> shared,
                                     std::shared_ptr<process::AgentProcess> process, const StartOptions& options) {
  auto answer = co_await request(shared, process, "session/new", session_params(options));
  if (!answer) co_return std::unexpected(readable(*shared, answer.error()));
  std::optional<std::string> id = json_str(*answer, "sessionId");
  if (!id) co_return fail("session/new returned no sessionId");
  co_return NewSession{.session_id = std::move(*id), .result = std::move(*answer)};
}

Task<Result<void>> set_config_option(std::shared_ptr<AcpShared> shared, std::shared_ptr<process::AgentProcess> process,
                                     ConfigOption option, std::string value) {
  std::optional<std::string> session_id, option_id;
  bool by_id = false;
  {
    std::lock_guard lock(shared->state_mutex);
    session_id = shared->state.session_id;
    option_id = option == ConfigOption::kModel ? shared->state.model_option : shared->state.effort_option;
    // Applies to the model only; an effort goes through the option id even for agents that list
    // models.
    by_id = option == ConfigOption::kModel && shared->state.models_by_id;
  }
  if (session_id && by_id) {
    // An agent that lists "models" instead of configuration options.
    json::Value params = json::Object{{"modelId", std::move(value)}, {"sessionId", *session_id}};
    auto answer = co_await request(shared, process, "session/set_model", std::move(params));
    if (!answer) co_return std::unexpected(readable(*shared, answer.error()));
    co_return Result<void>();
  }
  // Reached without an option id when the agent offered no option of that category, so the
  // callers' error texts can come from here and not from the agent.
  if (!session_id || !option_id) co_return fail("the agent has no such option");
  json::Value params = json::Object{{"configId", *option_id}, {"sessionId", *session_id}, {"value", std::move(value)}};
  auto answer = co_await request(shared, process, "session/set_config_option", std::move(params));
  if (!answer) co_return std::unexpected(readable(*shared, answer.error()));
  co_return Result<void>();
}

// Returns a session only once the handshake, the session and the SessionStarted event are done. A
// failed resume, model or effort change is reported or logged and passed over; a failed spawn,
// handshake or session/new ends the start.
Task<Result<std::shared_ptr<AcpSession>>> start(StartOptions options, EventSender events) {
  auto checked = check_model_args(options.model, options.effort);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Refused before spawning, because path_text would replace the invalid bytes and the agent would
  // be told of a different folder than the one it runs in.
  if (!text::is_valid_utf8(options.cwd.native())) co_return fail("the working folder is not valid UTF-8 text");

  auto executor = co_await asio::this_coro::executor;
  auto spawned = process::spawn(executor, options.program, options.args, options.cwd, options.env);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  std::shared_ptr<process::AgentProcess> process = spawned->process;
  auto shared = std::make_shared<AcpShared>();
  shared->start_gate = std::make_shared<internal::StartGate>(executor);
  // Stays in force across the early returns below and is released only at the very end, after
  // SessionStarted has been emitted.
  internal::StartGuard guard(process->pid(), shared);
  shared->request_prefix = hashed_label("acp", options.agent_id) + "-";
  shared->events = events;
  shared->request_limit = options.deadlines.request;
  {
    std::lock_guard lock(shared->state_mutex);
    AcpState& s = shared->state;
    s.provider_id = std::string(options.provider.text());
    // Gives error texts a name to use until the handshake supplies the agent's own.
    s.agent_name = s.provider_id;
    // A blank system prompt is dropped, as send would otherwise put empty lines before the first
    // message.
    if (options.system_prompt && !text::trim(*options.system_prompt).empty()) s.preamble = options.system_prompt;
    s.access_mode = options.mode;
  }
  // Must run before the first request, whose answer comes in on the output handed over here.
  asio::co_spawn(asio::make_strand(executor), read_loop(std::move(spawned->output), shared, process),
                 log_task_failure);

  // Declares that this client offers neither file access nor a terminal, so the agent must not ask
  // for them.
  json::Value hello = json::Object{
      {"clientCapabilities",
       json::Object{{"fs", json::Object{{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
      {"clientInfo", json::Object{{"name", "yarro-wells"}, {"title", "Yarro Wells"}, {"version", kProgramVersion}}},
      {"protocolVersion", 1}};
  auto initialized = co_await request(shared, process, "initialize", std::move(hello));
  if (!initialized)
    co_return fail("the agent did not answer the ACP handshake", readable(*shared, initialized.error()));
  const json::Value capabilities = initialized->find("agentCapabilities") ? *initialized->find("agentCapabilities")
                                                                           : json::Value();
  {
    const json::Value* title = json_pointer(*initialized, "/agentInfo/title");
    // The name is consulted only when there is no title. If the chosen value is not a string, the
    // provider id stays in use.
    const json::Value* name = title ? title : json_pointer(*initialized, "/agentInfo/name");
    const json::Value* image = json_pointer(capabilities, "/promptCapabilities/image");
    std::lock_guard lock(shared->state_mutex);
    if (name && name->is_string()) shared->state.agent_name = *name->if_string();
    shared->state.prompt_images = image && image->if_bool() && *image->if_bool();
  }

  // Stays empty unless a resume succeeds, which is how the code below knows that a new session is
  // needed.
  std::string session_id;
  json::Value session;
  if (options.resume) {
    auto resumed = co_await resume_session(shared, process, options, capabilities);
    if (resumed) {
      session_id = *options.resume;
      session = std::move(*resumed);
    } else {
      // Not fatal: the user is told, and the start goes on with a new session.
      log::warn(kSessionLog, "acp: resume " + *options.resume + " failed: " + resumed.error().full());
      ProviderEvent notice = event::Notice{.code = "resume_failed",
                                           .text = "Could not resume the previous session: " + resumed.error().full(),
                                           .level = protocol::NoticeLevel::kWarning};
      co_await emit(*shared, std::move(notice));
    }
  }
  if (session_id.empty()) {
    auto created = co_await new_session(shared, process, options);
    if (!created) co_return std::unexpected(std::move(created.error()));
    session_id = std::move(created->session_id);
    session = std::move(created->result);
  }

  // Both pointers lead into `session`, which must not be moved or changed before their last use
  // below.
  const json::Value* model_option = option_of(session, "model");
  const json::Value* effort_option = option_of(session, "thought_level");
  {
    // Stored before any set_config_option call, which reads these ids from the shared state and
    // fails without them.
    std::lock_guard lock(shared->state_mutex);
    shared->state.session_id = session_id;
    shared->state.model_option = model_option ? json_str(*model_option, "id") : std::nullopt;
    shared->state.effort_option = effort_option ? json_str(*effort_option, "id") : std::nullopt;
  }
  std::optional<std::string> current_model = model_option ? json_str(*model_option, "currentValue") : std::nullopt;
  std::optional<std::string> current_effort = effort_option ? json_str(*effort_option, "currentValue") : std::nullopt;
  std::vector<std::string> efforts;
  // The effort option belongs to the session, not to one model, so the same list is copied into
  // each model entry.
  if (effort_option)
    for (ConfigChoice& choice : config_choices(*effort_option)) efforts.push_back(std::move(choice.value));
  std::vector<protocol::ModelInfo> models;
  if (model_option) {
    for (ConfigChoice& choice : config_choices(*model_option)) {
      // Compared first, because choice.value is moved from in the next statement.
      const bool is_current = choice.value == current_model;
      models.push_back(protocol::ModelInfo{.id = std::move(choice.value),
                                           .label = std::move(choice.label),
                                           .efforts = efforts,
                                           .default_effort = current_effort,
                                           .is_default = is_current});
    }
  }
  // An empty array counts too: such an agent is taken to use configuration options, and its
  // "models" are not read.
  const bool has_config_options = session.find("configOptions") && session.find("configOptions")->if_array();
  if (!has_config_options) {
    // Agents without configuration options list their models on their own.
    current_model = json_str(member_or_null(session, "models"), "currentModelId");
    models = listed_models(session, current_model);
    std::lock_guard lock(shared->state_mutex);
    // Makes set_config_option change the model through session/set_model, so it has to be set
    // before the model is changed below.
    shared->state.models_by_id = !models.empty();
  }
  if (!models.empty()) {
    ProviderEvent listed = event::ModelsListed{.models = std::move(models)};
    co_await emit(*shared, std::move(listed));
  }

  std::optional<std::string> model = current_model;
  // Sent only when the agent named a current model and another is wanted. If "a" is current and
  // the change to "b" fails, SessionStarted reports "a".
  if (options.model && current_model && *options.model != *current_model) {
    auto set = co_await set_config_option(shared, process, ConfigOption::kModel, *options.model);
    if (set) model = options.model;
    else log::warn(kSessionLog, "acp: setting model " + *options.model + " failed: " + set.error().full());
  }
  // Sent without comparing it to the current effort; a refusal leaves only a debug entry.
  if (options.effort) {
    auto set = co_await set_config_option(shared, process, ConfigOption::kEffort, *options.effort);
    if (!set) log::debug(kSessionLog, "acp: setting effort " + *options.effort + " failed: " + set.error().full());
  }

  // Comes after the model change, so that it names the model really in use.
  ProviderEvent started = event::SessionStarted{.session_ref = session_id, .model = std::move(model)};
  co_await emit(*shared, std::move(started));
  guard.release();
  co_return std::make_shared<AcpSession>(std::move(process), std::move(shared));
}

Task<Result<Provider>> start_provider(StartOptions options, EventSender events) {
  // Copied first, because options is moved away on the next line.
  const Deadlines deadlines = options.deadlines;
  // The sender is copied here and moved only into the Provider, so both can emit events.
  auto session = co_await start(std::move(options), events);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return Provider(std::move(*session), std::move(events), deadlines);
}

}  // namespace yw::agent::acp
