/*
 * Creates, looks up, changes and stops agents on behalf of the rest of the daemon. An agent at
 * work has an actor that owns its live record and takes commands through a mailbox; without an
 * actor the stored record is the truth. Most methods therefore first ask for a mailbox: some start
 * an actor when there is none, others edit the store directly or refuse. Commands carry a reply
 * channel, and exchange() turns a lost actor into an ordinary error. The actor map is shared
 * between threads and guarded by a mutex that is not held while a coroutine waits.
 */
#include "daemon/agents/manager.hpp"

#include "daemon/host/folders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <map>
#include <mutex>

#include "agent/internal/async_mutex.hpp"
#include "agent/process.hpp"
#include "core/exception_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "daemon/agents/actor.hpp"
#include "daemon/agents/commands.hpp"
#include "daemon/agents/context.hpp"
#include "daemon/agents/services.hpp"
#include "daemon/agents/sync.hpp"
#include "daemon/agents/turn_changes.hpp"
#include "daemon/agents/manager_actors.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using protocol::AgentSummary;

namespace {

constexpr std::string_view kManagerTarget = "yarro_wells::agents";

bool blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

// Looser than blank(): a text of spaces passes through unchanged, and just the empty string
// becomes "not given".
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Sends one command and waits for its answer.
template <class R, class Make>
Task<Result<R>> exchange(CommandSender sender, Make make) {
  // The callers' lambdas capture by reference and move from what they captured. That holds because
  // `make` runs once and the caller stays suspended in its own co_await until this returns.
  auto [reply, answer] = make_reply<Result<R>>();
  AgentCommand command = make(std::move(reply));
  auto returned = co_await sender.send(std::move(command));
  // send() gives the command back when the mailbox did not take it, so this error means the actor
  // never got it. The later error means it was taken, but the reply channel went away without an
  // answer.
  if (returned) co_return fail("agent stopped");
  auto got = co_await answer.wait();
  if (!got) co_return fail("agent stopped before answering");
  co_return std::move(*got);
}

// An actor that threw even on its way out: its state is gone, so the stored record shows
// the failure instead of a turn that seems to run for ever.
void actor_failed(const DaemonState& context, const std::string& id, const std::string& what) {
  log::error(kManagerTarget, "agent actor failed: " + what, {{"agent", id}});
  auto stored = context.store.get_agent(id);
  // With no readable record, for instance after a delete, the log line is all that can be left
  // behind.
  if (!stored || !*stored) return;
  AgentSummary agent = std::move((*stored)->agent);
  agent.status = protocol::AgentStatus::kError;
  agent.last_error = "internal error: " + what;
  // Attention and activity described the run that just died. Left in place, they would go on
  // showing work or a question that nobody is behind any more.
  agent.attention.reset();
  agent.activity.reset();
  agent.updated_at = context.agents.clock->wall_ms();
  if (auto saved = context.store.update_agent(agent); !saved) {
    log::error(kManagerTarget, "cannot mark the agent failed: " + saved.error().full(), {{"agent", id}});
    // Without a save there is no event either, so listeners are not told of a state that the store
    // does not hold.
    return;
  }
  context.hub.publish(protocol::Event(protocol::Event::AgentUpsert{agent}));
}

}  // namespace

// The link refers to the manager weakly: the manager owns the context and the context holds this
// link, so a strong pointer would keep both alive for ever. The result is null before a manager
// was set and after the last owner released it, and callers must keep the returned pointer while
// they use it.
std::shared_ptr<AgentManager> ManagerLink::get() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->manager.lock();
}

Result<std::shared_ptr<AgentManager>> ManagerLink::live() const {
  if (auto manager = get()) return manager;
  return fail("the agent manager has stopped");
}

// Returns the open mailbox of an agent, or starts an actor from the stored record. The mutex is
// held from the lookup to the insert, so two callers with the same id cannot start two actors that
// would both write the record. A failure on the way leaves the map unchanged.
Result<CommandSender> AgentManager::Actors::actor(const std::shared_ptr<DaemonState>& context,
                                                         const std::string& id) {
    std::lock_guard lock(mutex);
    auto found = map.find(id);
    // An actor that has ended may still be listed with a closed mailbox. It counts as absent, and
    // a new actor takes its place.
    if (found != map.end() && !found->second.closed()) return found->second;
    const Doing doing{"start agent", id};
    auto stored = context->store.get_agent(id);
    if (!stored) return std::unexpected(doing.failed(std::move(stored.error())));
    if (!*stored) return fail("no agent " + id);
    auto [sender, receiver] = make_mailbox<AgentCommand>(kCommandRoom);
    auto max_seq = context->store.max_timeline_seq(id);
    if (!max_seq) return std::unexpected(doing.failed(std::move(max_seq.error())));
    // A baseline that is missing or does not read is no error: work begins a new one.
    std::optional<protocol::TurnChanges> baseline;
    // A baseline with an empty work id is treated like a missing one.
    if (auto loaded = changes::load_baseline(context->store, id); loaded && !loaded->work_id.empty())
      baseline = std::move(*loaded);
    auto actor = std::make_unique<AgentActor>(AgentActor::Start{
        .shared = context,
        .stored = std::move(**stored),
        .commands = std::move(receiver),
        .max_seq = *max_seq,
        .baseline = std::move(baseline),
    });
    // Runs when the actor's coroutine is over, with a null pointer after a normal end. It holds
    // the context by shared pointer, so the store and the hub are still there to record a failure.
    auto ended = [context, id](std::exception_ptr failure) {
      if (failure) actor_failed(*context, id, exception_text(failure));
    };
    // A strand per actor keeps the actor's own steps from running at the same time, while
    // different agents can still work in parallel on the shared executor.
    asio::co_spawn(asio::make_strand(executor), AgentActor::run(std::move(actor)), std::move(ended));
    // Has to overwrite: a plain insert would keep a closed mailbox found under the same id.
    map.insert_or_assign(id, sender);
    return sender;
}


AgentManager::AgentManager(std::shared_ptr<DaemonState> context, const asio::any_io_executor& executor)
    : context_(std::move(context)), actors_(std::make_unique<Actors>(executor)) {}

// Defined in the source file because destroying the unique_ptr needs the complete type of Actors.
AgentManager::~AgentManager() = default;

// Creates the manager and makes it reachable through the context. The context is copied into the
// manager, not moved, because the next step still uses it. A manager constructed without this
// function would not be found through the link.
std::shared_ptr<AgentManager> AgentManager::make(std::shared_ptr<DaemonState> context,
                                                 const asio::any_io_executor& executor) {
  auto manager = std::make_shared<AgentManager>(context, executor);
  context->manager.set(manager);
  return manager;
}

// Looks at the map alone, so an actor whose mailbox is closed still counts until its entry is
// removed.
bool AgentManager::has_actor(const std::string& agent_id) const {
  std::lock_guard lock(actors_->mutex);
  return actors_->map.contains(agent_id);
}

// Erases the entry only when its mailbox is closed. A fresh actor may by now be listed under the
// same id, and removing that one would leave it running unseen, with room for a second beside it.
void AgentManager::forget_actor(const std::string& agent_id) {
  std::lock_guard lock(actors_->mutex);
  auto found = actors_->map.find(agent_id);
  if (found != actors_->map.end() && found->second.closed()) actors_->map.erase(found);
}

// Asks the actor to shut down and waits for its reply. No actor, or a mailbox that no longer takes
// commands, counts as stopped. The reply's value is ignored because a dropped channel also means
// that the actor is gone. There is no time limit here; stop_all() adds one.
Task<void> AgentManager::stop_actor(std::string agent_id) {
  auto sender = actors_->running(agent_id);
  if (!sender) co_return;
  auto [reply, answer] = make_reply<Unit>();
  AgentCommand command = command::Shutdown{std::move(reply)};
  auto returned = co_await sender->send(std::move(command));
  if (returned) co_return;
  (void)co_await answer.wait();
}

Task<void> AgentManager::stop_all(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // Until no actor is left: an actor ending on its own is only waited for, and an ending actor
  // hands commands that came late to a fresh one. An actor busy with a program that does not
  // answer (a control request waits 90 s) takes the stop only when that ends: the limit holds
  // for each wait, not only between rounds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // The ids are copied so that the lock is free during the waits below. An ending actor needs
    // the same mutex to leave the map.
    std::vector<std::string> ids;
    {
      std::lock_guard lock(actors_->mutex);
      for (const auto& [id, sender] : actors_->map) ids.push_back(id);
    }
    if (ids.empty()) co_return;
    bool late = false;
    for (const auto& id : ids) {
      // The timers in this loop share one fixed deadline, so the agents share the time too: with a
      // limit of 5 s, if the first takes 4 s, the next has 1 s left. Index 1 means that the timer
      // won, and the wait for the actor is then cancelled.
      asio::steady_timer limit_timer(co_await asio::this_coro::executor, deadline);
      auto stopped = co_await (stop_actor(id) || limit_timer.async_wait(asio::use_awaitable));
      if (stopped.index() == 1) {
        late = true;
        break;
      }
    }
    if (late || std::chrono::steady_clock::now() > deadline) {
      // The count is the number of agents listed when this round began, so it can include some
      // that have stopped since.
      log::warn(kManagerTarget, "agents still ending at the stop", {{"count", std::to_string(ids.size())}});
      // Their programs end with the service, not after it.
      yw::agent::process::kill_all_trees();
      co_return;
    }
    // Gives ended actors a moment to leave the map and keeps the loop from spinning while they do.
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Two kinds of failure are kept apart: an error from the store is passed on as it is, while a good
// read that finds nothing becomes "no agent".
Result<AgentSummary> AgentManager::get_record(const std::string& agent_id) const {
  auto stored = context_->store.get_agent(agent_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return fail("no agent " + agent_id);
  return std::move((*stored)->agent);
}

Result<std::vector<AgentSummary>> AgentManager::list(bool include_archived) const {
  return context_->store.list_agents(include_archived);
}

// Can be repeated: the client's request id marks the call, and a second call with the same id
// finds the first record instead of adding another. The message id is derived from it, so "r1"
// gives "r1-prompt" both times. An error that comes after the insert leaves the agent in the
// store, where a repeat will find it.
Task<Result<AgentSummary>> AgentManager::create(protocol::CreateAgent request, std::optional<std::string> job_id) {
  const std::string prompt_id = request.client_request_id + "-prompt";
  const bool has_prompt = !blank(request.prompt) || !request.images.empty();
  std::optional<std::string> agent_id;
  // The store's failures; the refusals below are in their own words.
  const Doing doing{"create agent"};
  {
    // Covers the lookup and the insert together, or two calls with the same id could both find
    // nothing and both insert. It is an async lock, so those who wait are suspended and do not
    // block a thread. The optional lets the guard be dropped before the end of the block.
    std::optional<agent::internal::AsyncMutex::Guard> creating(co_await actors_->create_lock.lock());
    auto earlier = context_->store.agent_by_client_request_id(request.client_request_id);
    if (!earlier) co_return std::unexpected(doing.failed(std::move(earlier.error())));
    if (*earlier) {
      agent_id = (*earlier)->id;
    } else {
      const auto& spec = request.spec;
      // An empty model or effort, as a form may send it, is checked and stored as "not given".
      if (auto checked = context_->providers->check_model(spec.provider, non_empty(spec.model), non_empty(spec.effort));
          !checked)
        co_return std::unexpected(std::move(checked.error()));
      const std::string cwd(text::trim(spec.cwd));
      std::error_code ec;
      // The overload with an error code does not throw. A path that cannot be examined gives false
      // and is refused like a missing one.
      if (cwd.empty() || !fs::is_directory(fs::path(cwd), ec)) co_return fail("folder does not exist: " + cwd);
      // Agents created for a job are exempt from this check.
      if (!job_id && system::is_too_broad_folder(cwd))
        co_return fail("choose a project folder: " + cwd + " is too broad for an agent");
      const std::int64_t now = context_->agents.clock->wall_ms();
      AgentSummary record;
      record.id = uuid::v4();
      record.provider = spec.provider;
      // A title given by the user comes first, then one made from the prompt. A title of spaces
      // counts as not given, and an agent with images alone keeps the default.
      if (!blank(spec.title)) record.title = *spec.title;
      else if (request.prompt) record.title = title_from_prompt(*request.prompt);
      record.cwd = cwd;
      record.model = non_empty(spec.model);
      record.effort = non_empty(spec.effort);
      record.mode = spec.mode;
      // No program runs yet. An actor is started when the first message is sent.
      record.status = protocol::AgentStatus::kClosed;
      record.job_id = job_id;
      record.created_at = record.updated_at = now;
      std::optional<store::FirstMessage> first;
      // The first message goes into the store together with the record, under the id that the send
      // below also uses. It is thus on record even if that send fails.
      if (has_prompt)
        first = store::FirstMessage{.id = prompt_id, .text = request.prompt.value_or(""), .images = request.images};
      if (auto inserted =
              context_->store.insert_agent(record, spec.instructions, request.client_request_id, first);
          !inserted)
        co_return std::unexpected(doing.failed(std::move(inserted.error())));
      agent_id = record.id;
      // Released before the send, which waits for an actor to answer and would hold up the other
      // creates.
      creating.reset();
      if (!blank(spec.title)) {
        if (auto renamed = context_->store.rename_agent(record.id, *spec.title); !renamed)
          co_return std::unexpected(doing.failed(std::move(renamed.error())));
      }
      context_->store.audit("user", "agent.create",
                            fmt::format("{} {} {}", record.id, record.provider.text(), record.cwd));
      // Read back from the store, because the insert and the rename may have set more than the
      // local copy has. The event then shows what is really stored.
      auto saved = get_record(record.id);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      context_->hub.publish(protocol::Event(protocol::Event::AgentUpsert{*saved}));
      if (has_prompt) {
        protocol::SendMessage first_message{.agent_id = record.id,
                                            .text = request.prompt.value_or(""),
                                            .images = request.images,
                                            .client_message_id = prompt_id};
        auto sent = co_await send(std::move(first_message));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
      }
      // Read once more, since the send may have changed the record.
      co_return get_record(record.id);
    }
  }
  // A repeat of an earlier create: only its prompt is sent again.
  if (has_prompt) {
    protocol::SendMessage again{.agent_id = *agent_id,
                                .text = request.prompt.value_or(""),
                                .images = request.images,
                                .client_message_id = prompt_id};
    auto sent = co_await send(std::move(again));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return get_record(*agent_id);
}

// Images alone are enough for a message; text of spaces alone is not. An agent without an actor
// gets one here, so sending is also how a closed agent comes back to work. The result is the
// actor's own answer, passed through.
Task<Result<bool>> AgentManager::send(protocol::SendMessage message, std::optional<std::string> source) {
  if (text::trim(message.text).empty() && message.images.empty()) co_return fail("message is empty");
  auto sender = actors_->actor(context_, message.agent_id);
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  co_return co_await exchange<bool>(*sender, [&](ReplySender<Result<bool>> reply) -> AgentCommand {
    return command::Send{.text = std::move(message.text),
                         .images = std::move(message.images),
                         .client_message_id = std::move(message.client_message_id),
                         .source = std::move(source),
                         .reply = std::move(reply)};
  });
}

// Uses actor() and not running(), as send_queued_now() does: with no actor at work, one is started
// from the stored record to handle the command.
Task<Result<void>> AgentManager::unqueue(std::string agent_id, std::string message_id) {
  auto sender = actors_->actor(context_, agent_id);
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  co_return co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
    return command::Unqueue{.message_id = std::move(message_id), .reply = std::move(reply)};
  });
}

Task<Result<void>> AgentManager::send_queued_now(std::string agent_id) {
  auto sender = actors_->actor(context_, agent_id);
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  co_return co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
    return command::SendQueuedNow{.reply = std::move(reply)};
  });
}

Task<Result<void>> AgentManager::interrupt(std::string agent_id) {
  auto sender = actors_->running(agent_id);
  // With no actor there is nothing to interrupt, so this is a success and does not start one.
  if (!sender) co_return Result<void>{};
  co_return co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
    return command::Interrupt{.reply = std::move(reply)};
  });
}

Task<Result<void>> AgentManager::stop_task(std::string agent_id, std::string task_id) {
  auto sender = actors_->running(agent_id);
  // Unlike an interrupt, this names a certain task, so the caller is told when there is no actor
  // to stop it.
  if (!sender) co_return fail("the agent is not running");
  co_return co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
    return command::StopTask{.task_id = std::move(task_id), .reply = std::move(reply)};
  });
}

// Asks the actor when there is one. Otherwise the task is looked up in the background list of the
// stored record, and an unknown agent or task is an error.
Task<Result<TaskOutputReply>> AgentManager::task_output(std::string agent_id, std::string task_id,
                                                        std::optional<std::uint32_t> max_bytes) {
  if (auto sender = actors_->running(agent_id)) {
    co_return co_await exchange<TaskOutputReply>(
        *sender, [&](ReplySender<Result<TaskOutputReply>> reply) -> AgentCommand {
          return command::TaskOutput{.task_id = task_id, .max_bytes = max_bytes, .reply = std::move(reply)};
        });
  }
  auto record = get_record(agent_id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  for (const auto& task : record->background) {
    if (task.id != task_id) continue;
    // A stopped agent no longer knows the output file: the summary is what remains.
    asio::any_io_executor blocking = co_await asio::this_coro::executor;
    // Loading runs on the executor set aside for blocking work when the context has one, and on
    // the caller's own otherwise.
    if (context_->agents.blocking) blocking = *context_->agents.blocking;
    TaskWithOutput stored{.task = task};
    co_return co_await task_output::load(std::move(stored), max_bytes, blocking, context_->agents.clock->wall_ms());
  }
  co_return fail("no background task " + task_id);
}

Task<Result<void>> AgentManager::respond(std::string agent_id, std::string request_id,
                                         std::optional<std::string> digest, protocol::PermissionDecision decision,
                                         AnswerOrigin origin) {
  // Does not start an actor: a pending request belongs to the run that asked, and a fresh actor
  // would have nobody waiting for the answer.
  auto sender = actors_->running(agent_id);
  if (!sender) co_return fail("the agent is no longer running; the request expired");
  // A phone's answer is only taken for the exact request it was shown.
  if (origin == AnswerOrigin::kPhone && !digest) digest = std::string();
  // Indexed by the decision's position in its variant, so the order must match the alternatives
  // there: index 1 gives "deny". A new alternative needs a new entry, or the lookup reads past the
  // end.
  static constexpr std::string_view kKinds[] = {"allow", "deny", "answer"};
  // Taken now because the decision is moved into the command below.
  const std::string_view kind = kKinds[decision.index()];
  auto answered = co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
    // Copied and not moved, as the audit line still needs the request id afterwards.
    return command::Respond{.request_id = request_id,
                            .digest = std::move(digest),
                            .decision = std::move(decision),
                            .reply = std::move(reply)};
  });
  // Written after the actor accepted the answer, so a refused or expired one leaves no such entry.
  if (answered) context_->store.audit("user", "permission.respond", fmt::format("{} {} {}", agent_id, request_id, kind));
  co_return answered;
}

namespace {

// The stored-record path shared by the edits made while no actor runs.
template <class Change>
Result<void> update_stored(const AgentManager& manager, const DaemonState& context, const std::string& agent_id,
                           Change change) {
  // Reads the record afresh, applies the change, stamps the time, saves, and then publishes, so a
  // failed save is not announced. Use it just when no actor runs: an actor works on its own copy
  // of the record, would not see this edit and could overwrite it with its next save.
  auto record = manager.get_record(agent_id);
  if (!record) return std::unexpected(std::move(record.error()));
  change(*record);
  record->updated_at = context.agents.clock->wall_ms();
  if (auto saved = context.store.update_agent(*record); !saved) return saved;
  context.hub.publish(protocol::Event(protocol::Event::AgentUpsert{*record}));
  return {};
}

}  // namespace

Task<Result<void>> AgentManager::set_mode(std::string agent_id, protocol::AccessMode mode) {
  // Logged before the change is tried, so the entry shows the request, whether or not it then
  // succeeds.
  context_->store.audit("user", "agent.set_mode", fmt::format("{} {}", agent_id, json::text_of(mode)));
  if (auto sender = actors_->running(agent_id)) {
    co_return co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
      return command::SetMode{.mode = mode, .reply = std::move(reply)};
    });
  }
  co_return update_stored(*this, *context_, agent_id, [&](AgentSummary& r) { r.mode = mode; });
}

// A running actor gets the values as they came. Without one they are checked here against the
// record's provider before anything is written. A value that is not given clears the stored one,
// so a caller that wants to change just the effort must pass the model again.
Task<Result<void>> AgentManager::set_model(std::string agent_id, std::optional<std::string> model,
                                           std::optional<std::string> effort) {
  if (auto sender = actors_->running(agent_id)) {
    co_return co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
      return command::SetModel{.model = model, .effort = effort, .reply = std::move(reply)};
    });
  }
  auto record = get_record(agent_id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (auto checked = context_->providers->check_model(record->provider, model, effort); !checked)
    co_return std::unexpected(std::move(checked.error()));
  co_return update_stored(*this, *context_, agent_id, [&](AgentSummary& r) {
    r.model = model;
    r.effort = effort;
  });
}

Task<Result<bool>> AgentManager::switch_provider(std::string agent_id, protocol::ProviderId provider,
                                                 std::optional<std::string> model, std::optional<std::string> effort,
                                                 bool now) {
  // There is no stored-record path for a switch: an agent at rest gets an actor first, which then
  // carries it out.
  auto sender = actors_->actor(context_, agent_id);
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  co_return co_await exchange<bool>(*sender, [&](ReplySender<Result<bool>> reply) -> AgentCommand {
    return command::SwitchProvider{
        .provider = provider, .model = model, .effort = effort, .now = now, .reply = std::move(reply)};
  });
}

Task<Result<void>> AgentManager::rename(std::string agent_id, std::string title) {
  const std::string trimmed(text::trim(title));
  if (trimmed.empty()) co_return fail("title is empty");
  // The store comes first: if it refuses the name, neither the actor nor the record has been
  // changed.
  if (auto renamed = context_->store.rename_agent(agent_id, trimmed); !renamed) co_return renamed;
  // Captures the title by value because a copy of this lambda travels through the mailbox and runs
  // inside the actor. It sets both names, so a title given by hand also replaces a short name made
  // earlier.
  auto apply = [trimmed](AgentSummary& r) {
    r.title = trimmed;
    r.short_name = trimmed;
  };
  if (auto sender = actors_->running(agent_id)) {
    co_return co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
      return command::Edit{.apply = apply, .reply = std::move(reply)};
    });
  }
  co_return update_stored(*this, *context_, agent_id, apply);
}

// Archiving stops the actor first, and the mark is written afterwards, so a last save by the
// ending actor cannot wipe it out. Taking an agent out of the archive stops nothing and clears the
// time.
Task<Result<void>> AgentManager::archive(std::string agent_id, bool archived) {
  if (archived) co_await stop_actor(agent_id);
  const std::int64_t now = context_->agents.clock->wall_ms();
  auto apply = [archived, now](AgentSummary& r) { r.archived_at = archived ? std::optional(now) : std::nullopt; };
  // After the stop, the actor may still be listed with a closed mailbox. The edit then goes to the
  // stored record, since a command sent there would fail.
  if (auto sender = actors_->running(agent_id); sender && !sender->closed()) {
    co_return co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
      return command::Edit{.apply = apply, .reply = std::move(reply)};
    });
  }
  co_return update_stored(*this, *context_, agent_id, apply);
}

// The actor has to end first, or it could go on saving and publishing an agent that no longer
// exists. If the store then refuses the delete, the agent is still there but stopped, and no
// removal is announced.
Task<Result<void>> AgentManager::delete_agent(std::string agent_id) {
  co_await stop_actor(agent_id);
  if (auto deleted = context_->store.delete_agent(agent_id); !deleted) co_return deleted;
  context_->store.audit("user", "agent.delete", agent_id);
  context_->hub.publish(protocol::Event(protocol::Event::AgentRemoved{agent_id}));
  co_return Result<void>{};
}

// Reads one page of raw rows in one of two directions. `after` wins when both positions are given;
// with neither, the page is the newest part of the timeline. `max_bytes` bounds the page beside
// the row count, and it is left to the store to apply it.
Result<AgentManager::PageRows> AgentManager::fetch_timeline_rows(const std::string& agent_id,
                                                                std::optional<std::uint64_t> before,
                                                                std::optional<std::uint64_t> after,
                                                                std::optional<std::uint32_t> limit,
                                                                std::size_t max_bytes) const {
  std::uint32_t count = limit.value_or(200);
  // Without a limit the page has up to 200 rows. A limit of 0 becomes 1 and one of 5000 becomes
  // 1000.
  count = std::clamp<std::uint32_t>(count, 1, 1000);
  auto max_seq = context_->store.max_timeline_seq(agent_id);
  if (!max_seq) return std::unexpected(std::move(max_seq.error()));
  PageRows out{.page = {.agent_id = agent_id, .max_seq = static_cast<std::uint64_t>(*max_seq)}, .rows = {}};
  if (after) {
    auto found = context_->store.timeline_rows_after(agent_id, *after, count, max_bytes);
    if (!found) return std::unexpected(std::move(found.error()));
    out.rows = std::move(*found);
    // Read forwards, just the newer side is known from the query. The older side follows from the
    // position: after 50 there is something before the page, after 0 there is not.
    out.page.has_older = *after != 0;
    out.page.has_newer = out.rows.more;
  } else {
    auto found = context_->store.timeline_rows_before(agent_id, before, count, max_bytes);
    if (!found) return std::unexpected(std::move(found.error()));
    out.rows = std::move(*found);
    out.page.has_older = out.rows.more;
    // The mirror case: a caller who gives `before` already has the rows from there on, so newer
    // ones exist. Without it the page ends at the newest row.
    out.page.has_newer = before.has_value();
  }
  return out;
}

Result<protocol::TimelinePage> AgentManager::fetch_timeline(const std::string& agent_id,
                                                            std::optional<std::uint64_t> before,
                                                            std::optional<std::uint64_t> after,
                                                            std::optional<std::uint32_t> limit) const {
  // No byte limit here, so the row count alone bounds the page.
  auto found = fetch_timeline_rows(agent_id, before, after, limit, std::numeric_limits<std::size_t>::max());
  if (!found) return std::unexpected(std::move(found.error()));
  protocol::TimelinePage page = std::move(found->page);
  page.items.reserve(found->rows.rows.size());
  // A row that does not turn into an item is left out, so a page can have fewer items than rows,
  // or none at all, while has_older still says that there is more. Callers should go by those
  // flags and not by the item count.
  for (const auto& row : found->rows.rows)
    if (auto item = found->rows.item(row)) page.items.push_back(std::move(*item));
  return page;
}

// Asks the actor for consent to use an app and answers true just when a clear yes arrives in time.
// No actor, a closed mailbox, a dropped reply and a timeout all count as no.
Task<bool> AgentManager::computer_consent(std::string agent_id, AppIdentity app, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto sender = actors_->running(agent_id);
  if (!sender) co_return false;
  // Takes its arguments by value and captures nothing, so the coroutine owns what it uses while it
  // is suspended.
  auto ask = [](CommandSender sender, AppIdentity app) -> Task<bool> {
    auto [reply, answer] = make_reply<bool>();
    AgentCommand command = command::ComputerConsent{.app = std::move(app), .reply = std::move(reply)};
    auto returned = co_await sender.send(std::move(command));
    if (returned) co_return false;
    auto got = co_await answer.wait();
    co_return got.value_or(false);
  };
  // One timer covers both the sending and the wait for the answer, so a full mailbox uses up the
  // same limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (ask(*sender, std::move(app)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(first);
  co_return false;
}

Task<Result<void>> AgentManager::apply_short_name(std::string agent_id, std::string name) {
  const Doing doing{"apply short name to agent", agent_id};
  auto record = context_->store.get_agent(agent_id);
  if (!record) co_return std::unexpected(doing.failed(std::move(record.error())));
  // The agent may have been deleted since the name was asked for. There is nothing left to name,
  // and that is no error.
  if (!*record) co_return Result<void>{};
  // The last part of the path goes along with the name: "/src/app" gives "app". A path that ends
  // in a slash has an empty last part and falls back to "repo", as does a folder name that is not
  // valid UTF-8.
  std::string folder = fs::path((*record)->agent.cwd).filename().string();
  if (folder.empty() || !text::is_valid_utf8(folder)) folder = "repo";
  auto named = context_->store.ensure_short_name(agent_id, name, folder, true);
  if (!named) co_return std::unexpected(doing.failed(std::move(named.error())));
  if (!*named) co_return Result<void>{};  // a name the owner gave stays
  // The store chose the name; the record takes it when it is saved and published.
  auto keep = [](AgentSummary&) {};
  // Even though the edit changes nothing, it has to go through the actor when one is open, as the
  // actor holds the live record. Otherwise the stored record is saved and published here.
  if (auto sender = actors_->running(agent_id); sender && !sender->closed()) {
    co_return co_await exchange<void>(*sender, [&](ReplySender<Result<void>> reply) -> AgentCommand {
      return command::Edit{.apply = keep, .reply = std::move(reply)};
    });
  }
  co_return update_stored(*this, *context_, agent_id, keep);
}

}  // namespace yw::daemon::agents
