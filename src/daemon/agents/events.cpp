// What the agent program reports, turned into timeline items, live state and answers.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "daemon/trust/trust.hpp"
#include "daemon/agents/actor.hpp"
#include "daemon/agents/services.hpp"
#include "json/record.hpp"

namespace yw::daemon::agents {

using protocol::AgentStatus;
namespace ev = agent::event;

namespace {

constexpr std::string_view kEventsTarget = "yarro_wells::agents::actor";

// Borrows from the request: the pointer is good only while the request and its detail live. Null
// means there is no detail or it belongs to another kind of tool, so callers test it before
// reading the command.
const protocol::tool::Shell* shell_of(const protocol::PermissionItem& request) {
  if (!request.detail) return nullptr;
  return std::get_if<protocol::tool::Shell>(&*request.detail);
}

// The mode_refused check reads a higher number as more access, so the order in which AccessMode
// declares its values matters: moving one changes what the program may switch itself to.
int mode_rank(protocol::AccessMode mode) { return static_cast<int>(mode); }

// The item of a permission request. Codex and ACP agents number their requests from 0 in
// every process, so a request id comes again once the program has started anew: that request
// gets an item of its own instead of taking over the earlier request's. A request still
// waiting keeps its item.
std::string permission_item_id(const store::Store& store, const std::string& agent_id,
                               const std::map<std::string, std::string>& waiting, const std::string& request_id) {
  if (auto found = waiting.find(request_id); found != waiting.end()) return found->second;
  std::string id = "perm-" + request_id;
  // A store read that fails falls through to the fresh id as well, so an unreadable store cannot
  // lead to an earlier item being overwritten. Request "0" gets "perm-0" the first time; when it
  // comes again after it stopped waiting, it gets "perm-0-" and a uuid.
  if (auto stored = store.get_timeline_item(agent_id, id); stored && !*stored) return id;
  return id + "-" + uuid::v4();
}

}  // namespace

// Runs on the actor's strand and takes one branch by the event's type. Several branches move parts
// out of the event, so the caller must not read it afterwards. Once a storage failure is recorded,
// events are dropped here, before they touch the activity time or the summary.
Task<void> AgentActor::handle_provider_event(agent::ProviderEvent& event) {
  check_strand();
  if (storage_failure_) co_return;
  last_activity_ = clock_->now();
  if (auto* e = std::get_if<ev::SessionStarted>(&event)) {
    // Compared before the assignment below overwrites the old reference. The model the program
    // reports only fills a gap; one already set stays.
    const bool changed = summary_.session_ref != e->session_ref;
    summary_.session_ref = e->session_ref;
    if (!summary_.model) summary_.model = e->model;
    if (changed) (void)touch();
  } else if (auto* e = std::get_if<ev::ModelsListed>(&event)) {
    shared_->providers->store_models(summary_.provider, std::move(e->models));
  } else if (std::holds_alternative<ev::TurnStarted>(event)) {
    co_await begin_work();
    // A request still waiting for the owner outranks the running turn, so its status is left
    // alone.
    if (summary_.status != AgentStatus::kNeedsInput) set_status(AgentStatus::kRunning);
  } else if (auto* e = std::get_if<ev::TextDelta>(&event)) {
    text_delta(e->key, e->reasoning, e->delta);
  } else if (auto* e = std::get_if<ev::TextDone>(&event)) {
    close_block(e->key, e->reasoning, std::move(e->text));
  } else if (auto* e = std::get_if<ev::ToolStarted>(&event)) {
    if (turn_id_) {
      // The count and the flag are kept from before the await, because observe_tool_call changes
      // the baseline in place and the comparison below needs both old values.
      const std::size_t roots = baseline_.roots.size();
      const bool incomplete = baseline_.incomplete;
      std::filesystem::path folder = summary_.cwd;
      // A copy, because the call itself is still needed below for the activity and the timeline
      // item.
      protocol::ToolDetail detail = e->call.detail;
      co_await shared_->agents.tracking->observe_tool_call(baseline_, std::move(detail), std::move(folder));
      // A root that joins during the turn was not there when the turn's baseline was taken, so the
      // baseline no longer covers everything. Going from 1 root to 2 sets the flag; a call within
      // the known roots leaves it alone.
      if (baseline_.roots.size() > roots) baseline_.incomplete = true;
      if (baseline_.roots.size() > roots || baseline_.incomplete != incomplete) {
        // Saved only when a root or the flag changed. If the save fails, the event ends here and
        // the tool call gets no timeline item.
        if (auto saved = save_baseline(); !saved) {
          storage_failed(saved.error());
          co_return;
        }
      }
    }
    const std::string item_id = "tool-" + e->call.call_id;
    tool_items_[e->call.call_id] = item_id;
    // A call made inside another call does not replace the activity, so the summary keeps showing
    // the outer one.
    if (!e->call.parent_call_id) {
      summary_.activity = std::nullopt;
      // Recomputed the same way as when a call ends.
      protocol::Activity activity;
      std::visit(
          [&](const auto& d) {
            using D = std::decay_t<decltype(d)>;
            namespace tool = protocol::tool;
            if constexpr (std::is_same_v<D, tool::Shell>) activity = {"shell", d.command};
            else if constexpr (std::is_same_v<D, tool::Read>) activity = {"read", d.path};
            else if constexpr (std::is_same_v<D, tool::Edit>) activity = {"edit", d.path};
            else if constexpr (std::is_same_v<D, tool::Write>) activity = {"write", d.path};
            else if constexpr (std::is_same_v<D, tool::Search>) activity = {"search", d.query};
            else if constexpr (std::is_same_v<D, tool::Fetch>) activity = {"fetch", d.url};
            else if constexpr (std::is_same_v<D, tool::SubAgent>) activity = {"sub_agent", d.description};
            else if constexpr (std::is_same_v<D, tool::Mcp>) activity = {"mcp", d.server + " \xC2\xB7 " + d.tool};
            else if constexpr (std::is_same_v<D, tool::Plan>) activity = {"plan", ""};
            else activity = {"other", ""};
          },
          e->call.detail);
      // Keeps the first line, then repairs its UTF-8, then cuts it to 120 scalars. A command
      // "make\nmake test" shows as "make"; without a newline, find gives npos and substr keeps the
      // whole text.
      activity.target = std::string(text::first_scalars(
          text::to_valid_utf8(std::string_view(activity.target).substr(0, activity.target.find('\n'))), 120));
      summary_.activity = std::move(activity);
      (void)touch();
    }
    // Moves the call away, so this has to stay after the activity code that reads its detail.
    push_item(item_id, std::move(e->call));
  } else if (auto* e = std::get_if<ev::ToolOutputDelta>(&event)) {
    tool_output(e->call_id, e->delta);
  } else if (auto* e = std::get_if<ev::ToolFinished>(&event)) {
    tool_updated(e->call_id, e->status, std::move(e->detail), std::move(e->output), std::move(e->error));
  } else if (auto* e = std::get_if<ev::TodosChanged>(&event)) {
    std::uint32_t done = 0;
    for (const auto& item : e->items)
      if (item.status == protocol::TodoStatus::kCompleted) ++done;
    // Reads the list's size before the list is moved into the item below. Three items with one
    // completed give 1 of 3.
    summary_.progress = protocol::Progress{done, static_cast<std::uint32_t>(e->items.size())};
    (void)touch();
    // One id is kept and reused, so a later list updates the same timeline item instead of adding
    // another.
    if (!todo_item_) todo_item_ = new_id("todo");
    update_item(*todo_item_, protocol::item::Todo{.items = std::move(e->items)});
  } else if (auto* e = std::get_if<ev::PermissionRequested>(&event)) {
    co_await on_permission_requested(std::move(e->item));
  } else if (auto* e = std::get_if<ev::RequestResolved>(&event)) {
    // The request was settled on the program's side, so nothing is sent back; it is closed here as
    // a denial with "provider" as the one who decided.
    resolve_request(e->request_id, protocol::decision::Deny{}, "provider");
  } else if (auto* e = std::get_if<ev::ModeChanged>(&event)) {
    // Measured against the owner's choice, not the current mode: a program that lowered its own
    // mode may climb back up to the owner's level, but not past it.
    if (mode_rank(e->mode) > mode_rank(owner_mode_)) {
      // The program may not give itself more access than the owner chose.
      store().audit("agent", "agent.mode_refused",
                    fmt::format("{} {}", summary_.id, json::text_of(e->mode)));
    } else {
      summary_.mode = e->mode;
      (void)touch();
    }
  } else if (auto* e = std::get_if<ev::BackgroundTasksChanged>(&event)) {
    on_background_tasks(*e);
  } else if (auto* e = std::get_if<ev::BackgroundTaskStarted>(&event)) {
    auto task = std::find_if(summary_.background.begin(), summary_.background.end(),
                             [&](const protocol::BackgroundTask& t) { return t.id == e->task_id; });
    if (task != summary_.background.end()) {
      if (e->command) task->command = e->command;
      if (e->output_path) output_files_[e->task_id] = *e->output_path;
      (void)touch();
    } else if (early_task_info_.size() < kEarlyTasks || early_task_info_.contains(e->task_id)) {
      auto& early = early_task_info_[e->task_id];
      if (e->command) early.command = e->command;
      if (e->output_path) early.output_file = e->output_path;
    }
  } else if (auto* e = std::get_if<ev::BackgroundTaskEnded>(&event)) {
    on_background_ended(*e);
  } else if (auto* e = std::get_if<ev::TurnEnded>(&event)) {
    co_await on_turn_ended(*e);
  } else if (auto* e = std::get_if<ev::CostBaseline>(&event)) {
    if (auto text = json::try_to_text(e->baseline)) {
      if (auto saved = store().set_setting("claude_cost_baseline:" + summary_.id, *text); !saved)
        log::warn(kEventsTarget, "Claude cost baseline write failed: " + saved.error().full());
    }
  } else if (auto* e = std::get_if<ev::Notice>(&event)) {
    push_notice(std::move(e->code), e->level, std::move(e->text));
  } else if (auto* e = std::get_if<ev::Error>(&event)) {
    push_item(new_id("error"), protocol::item::Error{.message = e->message});
    summary_.last_error = e->message;
    (void)touch();
  } else if (auto* e = std::get_if<ev::Exited>(&event)) {
    co_await on_exited(*e);
  }
}

// Records the request first, as a timeline item and an attention entry, and only then looks for an
// automatic answer: the away rules first, then the trusted commands. The owner is asked, through
// the needs-input status, when neither of them answers.
Task<void> AgentActor::on_permission_requested(protocol::PermissionItem request) {
  // Computed before the item and the attention are filled, since both carry it.
  request.digest = permission_digest(request);
  if (request.kind == protocol::PermissionKind::kTool)
    request.human = notify::texts::permission_title(protocol::Language(protocol::Language::Which::kTurkish), request,
                                                    summary_.cwd);
  const std::string item_id = permission_item_id(store(), summary_.id, request_items_, request.request_id);
  request_items_[request.request_id] = item_id;
  protocol::Attention attention;
  const auto* shell = shell_of(request);
  // Counts Unicode scalars, not bytes: "ş" takes two bytes but counts as 1. Invalid bytes are
  // repaired first so that the count is well defined.
  if (shell) attention.command_len = text::count_scalars(text::to_valid_utf8(shell->command));
  attention.digest = request.digest;
  attention.request_id = request.request_id;
  attention.kind = request.kind;
  attention.tool_name = request.tool_name;
  attention.title = shell ? shell->command : request.title;
  attention.option_count =
      request.questions.empty() ? 0 : static_cast<std::uint32_t>(request.questions.front().options.size());
  // A repeated request replaces its own entry and moves to the back of the queue. The summary
  // shows the front one, so the request waiting longest stays visible.
  std::erase_if(attentions_, [&](const protocol::Attention& a) { return a.request_id == request.request_id; });
  attentions_.push_back(std::move(attention));
  summary_.attention = attentions_.front();
  push_item(item_id, request);
  // push_item can run into a storage failure; a request whose item was not stored must not be
  // answered automatically.
  if (storage_failure_) co_return;
  if (co_await try_away_answer(request)) co_return;
  if (co_await try_trusted_answer(request)) co_return;
  set_status(AgentStatus::kNeedsInput);
  (void)touch();
}

// Allows a tool request without asking while a phone is away. Returns true only after the program
// has taken the answer; a check that fails, or whose data cannot be read, returns false and leaves
// the request to the next step.
Task<bool> AgentActor::try_away_answer(const protocol::PermissionItem& request) {
  auto away = away::any_phone_away(store());
  if (!away || !*away) co_return false;
  if (request.kind != protocol::PermissionKind::kTool) co_return false;
  auto kind = shared_->agents.tracking->classify_request(request, summary_.cwd);
  if (!kind) co_return false;
  if (summary_.mode == protocol::AccessMode::kReadOnly && *kind != RequestClass::kRead) co_return false;
  auto phones = away::safe_step_phones(store());
  if (!phones || phones->empty()) co_return false;
  // A test runs code from the folder, so it has to pass more than the other classes: a command
  // approved before or covered by a rule, and dependency files unchanged since the away period
  // began.
  if (*kind == RequestClass::kTest) {
    const auto* shell = shell_of(request);
    if (!shell) co_return false;
    // Trust is kept for the agent's own folder only, never for a folder the agent names.
    auto trusted_in = trust::request_folder(*shell, summary_.cwd);
    if (!trusted_in) co_return false;
    const std::filesystem::path folder = *trusted_in;
    auto& trust = *shared_->agents.trust;
    if (!trust.was_approved(store(), folder, shell->command) && !trust.find_matching_rule(store(), folder, shell->command))
      co_return false;
    // Takes the earliest start of all the phones, so a change during the longest away period
    // counts. Starts of 500 and 300 give 300.
    std::int64_t since = phones->front().second;
    for (const auto& phone : *phones) since = std::min(since, phone.second);
    std::filesystem::path agent_folder = summary_.cwd;
    if (co_await shared_->agents.tracking->dependency_files_changed_since(std::move(agent_folder), since))
      co_return false;
  }
  if (!provider_) co_return false;
  protocol::PermissionDecision decision = protocol::decision::Allow{};
  // The order matters: the decision is stored, then sent, then the request is resolved. If storing
  // fails, nothing has been sent and the request stays open.
  if (!store().save_pending_decision(summary_.id, request.request_id, decision)) co_return false;
  if (!co_await provider_->answer(request.request_id, decision)) co_return false;
  resolve_request(request.request_id, decision, "away");
  // An edit counts as 1 and 0, a test as 0 and 1, a read as 0 and 0. The answer has already gone
  // out, so a failed count is only logged.
  for (const auto& [phone, started] : *phones) {
    auto counted = store().add_away_counts(phone, started, *kind == RequestClass::kEdit ? 1 : 0,
                                           *kind == RequestClass::kTest ? 1 : 0);
    if (!counted) log::warn(kEventsTarget, "cannot count away approval: " + counted.error().full(), {{"device", phone}});
  }
  co_return true;
}

// Needs no phone to be away, but wants a matching rule: an earlier approval of the same command is
// not enough here. As in try_away_answer, the decision is stored before it is sent, and false
// leaves the request open for the owner.
Task<bool> AgentActor::try_trusted_answer(const protocol::PermissionItem& request) {
  const auto* shell = shell_of(request);
  if (request.kind != protocol::PermissionKind::kTool || !shell) co_return false;
  auto trusted_in = trust::request_folder(*shell, summary_.cwd);
  if (!trusted_in) co_return false;
  const std::filesystem::path folder = *trusted_in;
  auto rule = shared_->agents.trust->find_matching_rule(store(), folder, shell->command);
  if (!rule || !provider_) co_return false;
  protocol::PermissionDecision decision = protocol::decision::Allow{};
  if (!store().save_pending_decision(summary_.id, request.request_id, decision)) co_return false;
  if (auto answered = co_await provider_->answer(request.request_id, decision); !answered) {
    log::warn(kEventsTarget, "trusted command could not be approved: " + answered.error().full(), {{"agent", summary_.id}});
    co_return false;
  }
  resolve_request(request.request_id, decision, "trust");
  (void)store().touch_trust_rule(rule->id);
  push_notice("trusted_command", protocol::NoticeLevel::kInfo,
              notify::texts::trusted_command_notice(protocol::Language(protocol::Language::Which::kTurkish),
                                                    shell->command));
  co_return true;
}

// Merges the program's list into the summary. Listed tasks come first, in the program's order, and
// keep their known start and command; tasks no longer listed follow.
void AgentActor::on_background_tasks(const ev::BackgroundTasksChanged& changed) {
  const std::int64_t now = wall();
  std::vector<protocol::BackgroundTask> old = std::move(summary_.background);
  std::vector<protocol::BackgroundTask> fresh;
  for (const auto& listed : changed.tasks) {
    protocol::BackgroundTask task;
    auto found = std::find_if(old.begin(), old.end(), [&](const auto& t) { return t.id == listed.task_id; });
    if (found != old.end()) {
      task = std::move(*found);
      // Matched tasks leave the old list, so the second loop sees only those the program no longer
      // names.
      old.erase(found);
      task.description = listed.description;
    } else {
      task = protocol::BackgroundTask{
          .id = listed.task_id, .kind = listed.kind, .description = listed.description, .started_at = now};
    }
    if (auto early = early_task_info_.find(listed.task_id); early != early_task_info_.end()) {
      if (early->second.command) task.command = early->second.command;
      if (early->second.output_file) output_files_[listed.task_id] = *early->second.output_file;
      early_task_info_.erase(early);
    }
    // A task that has already ended keeps its final status even if the program still lists it.
    if (!task.ended_at) task.status = "running";
    fresh.push_back(std::move(task));
  }
  for (auto& task : old) {
    // An ended task stays while its age is at most kTaskKeepMs - 1 and goes once it reaches
    // kTaskKeepMs.
    if (task.ended_at && now - *task.ended_at > kTaskKeepMs - 1) continue;
    // Missing from the list is no proof of an end, so a task without an end time is kept and
    // marked "unknown".
    if (!task.ended_at && (!task.status || *task.status == "running")) task.status = "unknown";
    fresh.push_back(std::move(task));
  }
  summary_.background = std::move(fresh);
  (void)touch();
}

void AgentActor::on_background_ended(const ev::BackgroundTaskEnded& ended) {
  // Folds the program's words into three: "killed" and "stopped" both become "stopped", and a word
  // not known here counts as "failed".
  const std::string status = ended.status == "completed"                          ? "completed"
                             : ended.status == "killed" || ended.status == "stopped" ? "stopped"
                                                                                      : "failed";
  const std::int64_t now = wall();
  std::string notice;
  auto task = std::find_if(summary_.background.begin(), summary_.background.end(),
                           [&](const auto& t) { return t.id == ended.task_id; });
  if (task != summary_.background.end()) {
    task->status = status;
    task->ended_at = now;
    task->summary = ended.summary;
    if (ended.output_path) output_files_[ended.task_id] = *ended.output_path;
    notice = task->description;
  } else {
    // The end of a task that was never listed still gets an entry. Its start is unknown, hence 0,
    // and the closing summary stands in for the description.
    protocol::BackgroundTask added{.id = ended.task_id,
                                   .kind = "other",
                                   .description = ended.summary,
                                   .started_at = 0,
                                   .status = status,
                                   .ended_at = now,
                                   .summary = ended.summary};
    std::optional<std::string> output = ended.output_path;
    if (auto early = early_task_info_.find(ended.task_id); early != early_task_info_.end()) {
      added.command = early->second.command;
      // The path sent with the end event wins; the one that came early is used only when that is
      // missing.
      if (!output) output = early->second.output_file;
      early_task_info_.erase(early);
    }
    if (output) output_files_[ended.task_id] = *output;
    summary_.background.push_back(std::move(added));
    notice = ended.summary;
  }
  (void)touch();
  if (status == "completed") push_notice("background_done", protocol::NoticeLevel::kInfo, notice);
  else if (status == "stopped") push_notice("background_stopped", protocol::NoticeLevel::kInfo, notice);
  else push_notice("background_failed", protocol::NoticeLevel::kWarning, notice);
}

// Closes the turn first, then carries out a waiting provider switch, and otherwise starts the
// queued messages if close_turn says to continue.
Task<void> AgentActor::on_turn_ended(ev::TurnEnded& ended) {
  const auto& s = ended.summary;
  TurnEnd end{.outcome = s.outcome,
                                                     .duration_ms = s.duration_ms,
                                                     .input_tokens = s.input_tokens,
                                                     .output_tokens = s.output_tokens,
                                                     .cache_read_tokens = s.cache_read_tokens,
                                                     .cache_write_tokens = s.cache_write_tokens,
                                                     .cost_usd = s.cost_usd,
                                                     .error = s.error};
  // Aggregates go to coroutines as named values: g++ 12 mis-copies braced temporaries there.
  const bool continues = co_await close_turn(std::move(end));
  // The exchange clears the wish before the await, so it is tried once and a failed switch is not
  // repeated at the next turn's end. After a switch attempt the queue is not started from here.
  if (auto wanted = std::exchange(pending_switch_, std::nullopt)) {
    if (auto switched = co_await switch_provider(wanted->provider, wanted->model, wanted->effort); !switched)
      log::warn(kEventsTarget, "provider switch failed: " + switched.error().full(), {{"agent", summary_.id}});
    co_return;
  }
  if (!continues) co_return;
  auto batch = queued_turn_input();
  Result<void> started = batch ? co_await start_turn(std::move(*batch)) : Result<void>(std::unexpected(batch.error()));
  if (!started)
    log::warn(kEventsTarget, "queued messages could not start a turn: " + started.error().full(), {{"agent", summary_.id}});
}

Task<void> AgentActor::on_exited(ev::Exited& exited) {
  // A crash marks the tasks still open as "failed", an ordinary exit as "stopped".
  end_background_tasks(exited.error ? "failed" : "stopped");
  if (exited.error) {
    push_item(new_id("error"), protocol::item::Error{.message = "Provider process exited: " + *exited.error});
    set_status(AgentStatus::kError, *exited.error);
  }
  // The program is gone: close its turn, clear what waits on it and reap the child.
  co_await finish_turn();
}

}  // namespace yw::daemon::agents
