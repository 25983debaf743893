// The actor's turns: starting one from queued messages, steering messages into a running
// one, closing one, and stopping the agent program.
#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "agent/internal/deadline.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "agent/acp/session.hpp"
#include "daemon/agents/actor.hpp"
#include "daemon/agents/services.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::agents {

using protocol::AgentStatus;

namespace {

constexpr std::string_view kTurnsTarget = "yarro_wells::agents::actor";

// Joins the texts with an empty line between them and skips blank ones, so "a", "  ", "b" gives
// "a\n\nb". The rows are left whole because steer still reads their texts after the provider has
// answered.
std::string join_texts(const std::vector<store::QueuedMessageRow>& batch) {
  std::string prompt;
  for (const auto& row : batch) {
    if (text::trim(row.message.text.view()).empty()) continue;
    if (!prompt.empty()) prompt += "\n\n";
    prompt += row.message.text.view();
  }
  return prompt;
}

// The same prompt, the texts moved out of the batch: a turn's start reads them no more, and a
// long message is not copied once again.
std::string take_prompt(std::vector<store::QueuedMessageRow>& batch) {
  std::string prompt;
  for (auto& row : batch) {
    if (text::trim(row.message.text.view()).empty()) continue;
    // The prompt is empty only until the first text that is not blank, so exactly one text is
    // moved in whole and the later ones are appended.
    if (prompt.empty()) {
      prompt = std::move(row.message.text).take();
      continue;
    }
    prompt += "\n\n";
    prompt += row.message.text.view();
  }
  return prompt;
}

}  // namespace

// Opens a turn for the batch and hands it to the provider. The messages leave the queue only after
// the provider has accepted them, so a failed start or send closes the turn as failed and keeps
// them queued.
Task<Result<void>> AgentActor::start_turn(std::vector<store::QueuedMessageRow> batch) {
  if (batch.empty()) co_return Result<void>{};
  // The old program is ended first, and finish_turn closes a turn still open, so the new one
  // starts with a fresh provider.
  if (restart_pending_) {
    co_await finish_turn();
    restart_pending_ = false;
  }
  const auto& last = batch.back().message;
  // The baseline carries the id of the batch's last message. A batch started again after a failure
  // ends with the same message and keeps its baseline, so changes made by the first attempt still
  // show.
  if (baseline_.work_id != last.id) {
    std::filesystem::path folder = summary_.cwd;
    auto fresh = co_await shared_->agents.tracking->new_baseline(folder);
    // Replaces the id that came with the new baseline; without this the comparison above could not
    // match on a second attempt.
    fresh.work_id = last.id;
    baseline_ = std::move(fresh);
    if (auto saved = save_baseline(); !saved) co_return saved;
  }
  // Comes after the baseline is set: begin_work then finds a work id and only opens the turn.
  co_await begin_work();
  summary_.preview = preview_text(last.text.view());
  if (text::trim(summary_.title).empty()) summary_.title = title_from_prompt(batch.front().message.text.view());
  std::vector<protocol::ImageAttachment> images;
  for (const auto& row : batch) {
    // An earlier attempt may have put the message in the timeline already; it is then not added
    // twice.
    auto item = store().get_timeline_item(summary_.id, row.message.id);
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (!*item)
      push_item(row.message.id, protocol::item::UserMessage{.text = timeline::truncate_text(row.message.text.view(), kTextCap),
                                                            .image_count = row.message.image_count,
                                                            .source = row.source});
    images.insert(images.end(), row.images.begin(), row.images.end());
  }
  if (summary_.archived_at) {
    summary_.archived_at.reset();
    store().audit("user", "agent.unarchive", summary_.id);
  }
  summary_.updated_at = wall();
  if (auto published = publish_agent(); !published) co_return published;
  // The results of the steps before are not all returned, so a storage failure among them is
  // picked up here, before a program is started.
  if (storage_failure_) co_return std::unexpected(storage_error());

  // Closes the turn as failed and still returns the error to the caller. It captures by reference,
  // which holds because each use is awaited while this coroutine's frame is alive.
  auto end_failed = [&](const Error& error) -> Task<Result<void>> {
    const std::string text = error.full();
    TurnEnd end{.outcome = protocol::TurnOutcome::kFailed, .error = text};
    (void)co_await close_turn(std::move(end));
    co_return fail(text);
  };
  if (auto started = co_await start_provider(); !started) co_return co_await end_failed(started.error());
  set_status(AgentStatus::kRunning);
  if (storage_failure_) co_return co_await end_failed(storage_error());
  if (!provider_) co_return co_await end_failed(Error("no provider process"));
  // Must stay behind the last use of the texts: the preview, the title and the timeline items were
  // made from them above. Below, only the ids of the rows are read.
  std::string prompt = take_prompt(batch);
  if (auto sent = co_await provider_->send(std::move(prompt), std::move(images)); !sent)
    co_return co_await end_failed(sent.error());
  if (storage_failure_) co_return std::unexpected(storage_error());
  std::vector<std::string> ids;
  for (const auto& row : batch) ids.push_back(row.message.id);
  if (auto removed = store().remove_queued_messages(summary_.id, ids); !removed) {
    storage_failed(removed.error());
    co_return storage_check();
  }
  // Erased by id and not cleared, because further messages can be queued while the send is awaited
  // and have to wait for their own turn.
  std::erase_if(summary_.queued, [&](const protocol::QueuedMessage& m) {
    return std::find(ids.begin(), ids.end(), m.id) != ids.end();
  });
  co_return touch();
}

// Passes the queued messages to the turn that is running. False means that they stay queued; that
// is also the answer while a restart is pending and for an ACP session.
Task<bool> AgentActor::steer() {
  if (summary_.status != AgentStatus::kRunning || restart_pending_ || !provider_ ||
      provider_->session_as<agent::acp::AcpSession>() != nullptr)
    co_return false;
  auto queued = store().queued_messages_with_images(summary_.id);
  if (!queued || queued->empty()) co_return false;
  std::vector<protocol::ImageAttachment> images;
  for (const auto& row : *queued) images.insert(images.end(), row.images.begin(), row.images.end());
  std::string prompt = join_texts(*queued);
  auto steered = co_await provider_->steer(std::move(prompt), std::move(images));
  // Nothing has been changed up to here, so a refusal needs no undoing.
  if (!steered) {
    log::info(kTurnsTarget, "message stays queued: " + steered.error().full(), {{"agent", summary_.id}});
    co_return false;
  }
  summary_.preview = preview_text(queued->back().message.text.view());
  std::vector<std::string> ids;
  for (const auto& row : *queued) {
    ids.push_back(row.message.id);
    auto item = store().get_timeline_item(summary_.id, row.message.id);
    // The provider already has the text, so a failed read does not stop the work as it does in
    // start_turn; the item is pushed.
    if (!item || !*item)
      push_item(row.message.id, protocol::item::UserMessage{.text = timeline::truncate_text(row.message.text.view(), kTextCap),
                                                            .image_count = row.message.image_count,
                                                            .source = row.source});
  }
  if (auto removed = store().remove_queued_messages(summary_.id, ids); !removed) storage_failed(removed.error());
  std::erase_if(summary_.queued, [&](const protocol::QueuedMessage& m) {
    return std::find(ids.begin(), ids.end(), m.id) != ids.end();
  });
  summary_.updated_at = wall();
  (void)publish_agent();
  co_return true;
}

// Ends the agent program and then whatever still depended on it. Pending requests are denied even
// when no turn was open.
Task<void> AgentActor::finish_turn() {
  approval_handle_.reset();
  session_consents_.clear();
  flush_text();
  if (provider_) {
    // Moved out and the member reset before the kill is awaited, so code that runs during the wait
    // finds no provider to send to.
    auto provider = std::move(*provider_);
    provider_.reset();
    co_await provider.kill();
  }
  events_.reset();
  if (turn_id_) {
    // With the flag cleared, an interrupted turn is recorded as not continuing, whatever is still
    // queued.
    queue_after_interrupt_ = false;
    TurnEnd end{.outcome = protocol::TurnOutcome::kInterrupted};
    (void)co_await close_turn(std::move(end));
  }
  // A copy is walked, so the loop stays valid if resolving a request removes it from the map.
  auto pending = request_items_;
  for (const auto& [request_id, item] : pending) resolve_request(request_id, protocol::decision::Deny{}, "turn_ended");
  close_all_blocks();
  attentions_.clear();
  summary_.attention.reset();
  summary_.activity.reset();
  end_background_tasks("stopped");
  // An agent that stopped on an error keeps that status instead of being shown as closed.
  if (summary_.status != AgentStatus::kError) set_status(AgentStatus::kClosed);
}

Result<void> AgentActor::save_baseline() { return changes::save_baseline(store(), summary_.id, baseline_); }

// Does nothing while a turn is open. The turn id is set before the baseline is awaited, so a
// second call during that wait returns at once.
Task<void> AgentActor::begin_work() {
  if (turn_id_) co_return;
  turn_id_ = uuid::v4();
  if (!baseline_.work_id.empty()) co_return;
  std::filesystem::path folder = summary_.cwd;
  baseline_ = co_await shared_->agents.tracking->new_baseline(folder);
  if (auto saved = save_baseline(); !saved) storage_failed(saved.error());
}

// Settles what the turn left open, records it and tells whether the next queued turn starts. False
// also stands for no open turn and for a storage failure.
Task<bool> AgentActor::close_turn(TurnEnd end) {
  if (storage_failure_ || !turn_id_) co_return false;
  if (end.outcome == protocol::TurnOutcome::kFailed && !end.error) end.error = summary_.last_error;
  // Read and cleared in one step, so the flag counts for this turn end only.
  const bool interrupted_for_queue = std::exchange(queue_after_interrupt_, false);
  // Decided before the comparison is awaited; a message queued during that wait does not change
  // the answer.
  const bool continues = changes::turn_continues(end.outcome, !summary_.queued.empty(), interrupted_for_queue);
  flush_text();
  close_all_blocks();
  // The map is emptied before its items are updated. Tool calls still listed in it get no further
  // result from this turn and are stored as canceled.
  auto tools = std::exchange(tool_items_, {});
  for (const auto& [call_id, item_id] : tools) {
    auto stored = store().get_timeline_item(summary_.id, item_id);
    if (!stored || !*stored) continue;
    protocol::ItemKind kind = std::move((*stored)->kind);
    if (auto* call = std::get_if<protocol::ToolCall>(&kind)) call->status = protocol::ToolStatus::kCanceled;
    update_item(item_id, std::move(kind));
  }
  session_consents_.clear();
  auto pending = request_items_;
  for (const auto& [request_id, item] : pending)
    resolve_request(request_id, protocol::decision::Deny{.interrupt = true}, "turn_ended");
  if (auto todo = std::exchange(todo_item_, std::nullopt)) {
    auto stored = store().get_timeline_item(summary_.id, *todo);
    if (stored && *stored) {
      protocol::ItemKind kind = std::move((*stored)->kind);
      if (auto* list = std::get_if<protocol::item::Todo>(&kind)) {
        // Nobody works on the entry once the turn is over, so it goes back to pending; finished
        // entries stay as they are.
        for (auto& entry : list->items)
          if (entry.status == protocol::TodoStatus::kInProgress) entry.status = protocol::TodoStatus::kPending;
        update_item(*todo, std::move(kind));
      }
    }
  }
  TreeDiff diff = co_await shared_->agents.tracking->diff(baseline_);
  // Checked again because storage can fail while the comparison is awaited.
  if (storage_failure_) co_return false;
  summary_.activity.reset();
  summary_.progress.reset();
  changes::add_turn_usage(summary_.usage, end);
  summary_.status = end.outcome == protocol::TurnOutcome::kFailed ? AgentStatus::kError : AgentStatus::kIdle;
  // A turn without an error clears the last one.
  summary_.last_error = end.error;
  const std::int64_t now = wall();
  summary_.updated_at = now;
  protocol::TurnSummary turn = changes::turn_summary(end, summary_.last_error, continues, std::move(diff), baseline_.work_id);
  const std::uint64_t seq = take_seq();
  protocol::TimelineItem item{.id = new_id("turn"),
                              .agent_id = summary_.id,
                              .seq = seq,
                              .pos = seq,
                              .turn_id = turn_id_,
                              .created_at = now,
                              .updated_at = now,
                              .kind = turn};
  // The whole summary is stored next, so the short name is taken from the store first and a name
  // saved there meanwhile is not overwritten.
  if (auto stored = store().get_agent(summary_.id); stored && *stored) summary_.short_name = (*stored)->agent.short_name;
  // Stored before anything is published, so listeners hear of no turn that was not saved.
  if (auto finished = store().finish_turn(summary_, item, turn); !finished) {
    storage_failed(finished.error());
    co_return false;
  }
  shared_->hub.publish(summary_.id, protocol::Event(protocol::Event::Timeline{.agent_id = summary_.id, .items = {item}}));
  shared_->hub.publish(protocol::Event(protocol::Event::AgentUpsert{summary_}));
  // Cleared last, since the timeline item above carries the turn id.
  turn_id_.reset();
  todo_item_.reset();
  co_return continues;
}

}  // namespace yw::daemon::agents
