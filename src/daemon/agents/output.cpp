// The actor's output: timeline items with their numbering, streamed text coalesced every
// 60 ms, tool calls, the saved and published record, and the storage-failure state.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "daemon/agents/actor.hpp"
#include "daemon/agents/services.hpp"
#include "daemon/hub.hpp"
#include "protocol/event.hpp"
#include "protocol/server_frame.hpp"

namespace yw::daemon::agents {

using protocol::AgentStatus;
using protocol::TimelineItem;

namespace {

// Log target handed to the storage failure message in storage_failed.
constexpr std::string_view kOutputTarget = "yarro_wells::agents::actor";

// Builds the item body for streamed text: reasoning when thinking is set, otherwise an assistant
// message. The streaming flag is true while the block is open and false in the item that closes
// it.
protocol::ItemKind text_kind(bool thinking, std::string text, bool streaming) {
  if (thinking) return protocol::item::Reasoning{.text = std::move(text), .streaming = streaming};
  return protocol::item::AssistantMessage{.text = std::move(text), .streaming = streaming};
}

// Keeps the first line only, at most 120 scalars of it. Without a newline, find gives npos and
// substr keeps the whole text. "make\nmake test" becomes "make".
std::string cut_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  return std::string(text::first_scalars(text::to_valid_utf8(line), 120));
}

// Maps each kind of tool detail to a short label and a target. A type not named in the chain falls
// to the last branch and shows as "other" with no target.
protocol::Activity activity_of_tool(const protocol::ToolDetail& detail) {
  protocol::Activity a = std::visit(
      [](const auto& d) -> protocol::Activity {
        using D = std::decay_t<decltype(d)>;
        namespace tool = protocol::tool;
        if constexpr (std::is_same_v<D, tool::Shell>) return {"shell", d.command};
        else if constexpr (std::is_same_v<D, tool::Read>) return {"read", d.path};
        else if constexpr (std::is_same_v<D, tool::Edit>) return {"edit", d.path};
        else if constexpr (std::is_same_v<D, tool::Write>) return {"write", d.path};
        else if constexpr (std::is_same_v<D, tool::Search>) return {"search", d.query};
        else if constexpr (std::is_same_v<D, tool::Fetch>) return {"fetch", d.url};
        else if constexpr (std::is_same_v<D, tool::SubAgent>) return {"sub_agent", d.description};
        else if constexpr (std::is_same_v<D, tool::Mcp>) return {"mcp", d.server + " \xC2\xB7 " + d.tool};
        else if constexpr (std::is_same_v<D, tool::Plan>) return {"plan", ""};
        else return {"other", ""};
      },
      detail);
  // Done once for every branch, because a command or description can hold several lines or be very
  // long.
  a.target = cut_line(a.target);
  return a;
}

}  // namespace

// Creates an item whose pos equals its seq. Later updates take a new seq but keep this pos, so the
// item holds its place in the timeline.
void AgentActor::push_item(std::string id, protocol::ItemKind kind) {
  const std::uint64_t seq = take_seq();
  const std::int64_t now = wall();
  store_item(TimelineItem{.id = std::move(id),
                          .agent_id = summary_.id,
                          .seq = seq,
                          .pos = seq,
                          .turn_id = turn_id_,
                          .created_at = now,
                          .updated_at = now,
                          .kind = std::move(kind)});
}

// Replaces the body of an item under a fresh seq. An item created with seq 5 and updated when the
// counter gives 9 is stored with seq 9 and pos 5. If no row exists for the id, it is written as a
// new item with pos 9.
void AgentActor::update_item(std::string id, protocol::ItemKind kind) {
  const std::uint64_t seq = take_seq();
  auto stored = store().get_timeline_item(summary_.id, id);
  if (!stored) {
    storage_failed(stored.error());
    return;
  }
  const std::int64_t now = wall();
  TimelineItem item{.id = std::move(id), .agent_id = summary_.id, .seq = seq, .pos = seq, .turn_id = turn_id_,
                    .created_at = now, .updated_at = now, .kind = std::move(kind)};
  // The stored row wins for place, turn and creation time, so an update that arrives during a
  // later turn does not move the item to that turn.
  if (*stored) {
    item.pos = (*stored)->pos;
    if ((*stored)->turn_id) item.turn_id = (*stored)->turn_id;
    item.created_at = (*stored)->created_at;
  }
  store_item(std::move(item));
}

// Saves first and publishes second, so subscribers are not told of an item that the store refused.
// After a storage failure it does nothing.
void AgentActor::store_item(TimelineItem item) {
  check_strand();
  if (storage_failure_) return;
  if (auto stored = store().upsert_timeline_item(item); !stored) {
    storage_failed(stored.error());
    return;
  }
  // A copy, since the id is moved into publish and summary_ must keep its own.
  std::string agent_id = summary_.id;
  shared_->hub.publish(std::move(agent_id),
                       protocol::Event(protocol::Event::Timeline{.agent_id = summary_.id, .items = {std::move(item)}}));
}

// Adds a chunk to the open block under key, creating the block and its empty streaming item on the
// first chunk. Text gathers in pending and reaches the store and the hub only through flush_text.
void AgentActor::text_delta(const std::string& key, bool thinking, std::string_view chunk) {
  if (chunk.empty()) return;
  auto found = blocks_.find(key);
  if (found == blocks_.end()) {
    // A program that opens block after block without closing them is not followed further.
    if (blocks_.size() >= kOpenBlocks) return;
    Block block{.item_id = new_id(thinking ? "think" : "msg"), .thinking = thinking};
    // Read before push_item takes a number for the same item. flush_text writes whole items from
    // the block without reading the store, so pos, created_at and turn_id must be kept here.
    block.pos = next_seq_;
    block.created_at = wall();
    block.turn_id = turn_id_;
    push_item(block.item_id, text_kind(thinking, "", true));
    found = blocks_.emplace(key, std::move(block)).first;
  }
  Block& block = found->second;
  // The cap counts what waits for the next flush too.
  if (block.text.size() + block.pending.size() + chunk.size() > kTextCap) return;
  block.pending.append(chunk);
  const Instant now = clock_->now();
  // With a 60 ms interval and the last flush at 100, a chunk at 130 sets flush_at_ to 160, and
  // further chunks leave that time alone. A chunk at 170 is flushed at once.
  if (now - last_flush_ >= kFlushEvery) flush_text();
  else if (!flush_at_) flush_at_ = last_flush_ + kFlushEvery;
}

// Moves all pending text into the blocks, saves the grown items together, then publishes only the
// added parts. The deadline and last flush time are reset even when nothing is pending.
void AgentActor::flush_text() {
  check_strand();
  flush_at_.reset();
  last_flush_ = clock_->now();
  if (storage_failure_) return;
  struct Delta {
    std::string item_id;
    std::uint64_t seq;
    std::uint32_t offset;
    std::string delta;
  };
  std::vector<TimelineItem> items;
  std::vector<Delta> deltas;
  const std::int64_t now = wall();
  for (auto& [key, block] : blocks_) {
    if (block.pending.empty()) continue;
    const std::uint64_t seq = take_seq();
    // Taken before the append, so it is the byte position where the delta starts. With 10 bytes of
    // text and 4 pending, the offset is 10 and the text grows to 14.
    const auto offset = static_cast<std::uint32_t>(block.text.size());
    block.text += block.pending;
    deltas.push_back(Delta{block.item_id, seq, offset, std::exchange(block.pending, {})});
    items.push_back(TimelineItem{.id = block.item_id,
                                 .agent_id = summary_.id,
                                 .seq = seq,
                                 .pos = block.pos,
                                 .turn_id = block.turn_id,
                                 .created_at = block.created_at,
                                 .updated_at = now,
                                 .kind = text_kind(block.thinking, block.text, true)});
  }
  if (items.empty()) return;
  // One transaction for the whole flush: one commit however many blocks grew.
  if (auto stored = store().upsert_timeline_items(items); !stored) {
    storage_failed(stored.error());
    return;
  }
  // Reached only after the commit, so a published delta is already part of the stored item.
  for (auto& delta : deltas) {
    shared_->hub.publish(summary_.id, protocol::Event(protocol::Event::TextDelta{.agent_id = summary_.id,
                                                                                 .item_id = delta.item_id,
                                                                                 .seq = delta.seq,
                                                                                 .offset = delta.offset,
                                                                                 .delta = std::move(delta.delta)}));
  }
}

// Ends one block and stores its item with streaming off. It also serves text that was never
// streamed: with no open block, a final text that is not blank becomes a new item, and a blank or
// absent one is ignored.
void AgentActor::close_block(const std::string& key, bool thinking, std::optional<std::string> final_text) {
  // Must run before the block is taken out, since only text, not pending, is read below.
  flush_text();
  std::string item_id;
  std::string text;
  if (auto found = blocks_.find(key); found != blocks_.end()) {
    item_id = found->second.item_id;
    text = std::move(found->second.text);
    // The kind the block was opened with overrides the argument, so an item does not change
    // between reasoning and message when it closes.
    thinking = found->second.thinking;
    blocks_.erase(found);
    // A non-empty final text replaces what was streamed; an empty one leaves the streamed text in
    // place.
    if (final_text && !final_text->empty()) text = std::move(*final_text);
  } else {
    if (!final_text || text::trim(*final_text).empty()) return;
    item_id = new_id(thinking ? "think" : "msg");
    text = std::move(*final_text);
  }
  // Only assistant text becomes the agent's preview; reasoning and blank text leave the old one.
  if (!thinking && !text::trim(text).empty()) {
    summary_.preview = preview_text(text);
    summary_.updated_at = wall();
    (void)publish_agent();
  }
  // Truncated here because a final text has not passed the size check in text_delta.
  update_item(std::move(item_id), text_kind(thinking, timeline::truncate_text(text, kTextCap), false));
}

// Ends every open block with the text it has. Pending text is joined on directly, so no flush is
// needed first, and blocks_ is already empty while the items are written.
void AgentActor::close_all_blocks() {
  auto blocks = std::exchange(blocks_, {});
  for (auto& [key, block] : blocks)
    update_item(block.item_id, text_kind(block.thinking, block.text + block.pending, false));
}

// Appends output to a running call by reading its item and writing it back, without the coalescing
// that streamed text gets. Only shell details gain text. Chunks for a call that is not in
// tool_items_ are ignored.
void AgentActor::tool_output(const std::string& call_id, std::string_view chunk) {
  auto found = tool_items_.find(call_id);
  if (found == tool_items_.end()) return;
  auto stored = store().get_timeline_item(summary_.id, found->second);
  if (!stored || !*stored) return;
  protocol::ItemKind kind = std::move((*stored)->kind);
  if (auto* call = std::get_if<protocol::ToolCall>(&kind)) {
    if (auto* shell = std::get_if<protocol::tool::Shell>(&call->detail)) {
      std::string output = shell->output.value_or("");
      output.append(chunk);
      shell->output = timeline::truncate_text(output, kToolTextCap);
    }
  }
  update_item(found->second, std::move(kind));
}

// Records the result of a call and removes it from tool_items_, so later output or updates for the
// same id are ignored. A new detail replaces the old one whole; plain output is used only without
// a detail, and only for the generic kind.
void AgentActor::tool_updated(const std::string& call_id, protocol::ToolStatus status,
                              std::optional<protocol::ToolDetail> detail, std::optional<std::string> output,
                              std::optional<std::string> error) {
  auto found = tool_items_.find(call_id);
  if (found == tool_items_.end()) return;
  const std::string item_id = found->second;
  // Erased before the scan below, so that this call cannot be chosen as the current activity.
  tool_items_.erase(found);
  auto stored = store().get_timeline_item(summary_.id, item_id);
  if (stored && *stored) {
    protocol::ItemKind kind = std::move((*stored)->kind);
    if (auto* call = std::get_if<protocol::ToolCall>(&kind)) {
      call->status = status;
      if (detail) call->detail = std::move(*detail);
      else if (output) {
        if (auto* other = std::get_if<protocol::tool::Other>(&call->detail))
          other->output = timeline::truncate_text(*output, kToolTextCap);
      }
      // A missing error clears an earlier one.
      call->error = error ? std::optional(timeline::truncate_text(*error, kToolTextCap)) : std::nullopt;
    }
    update_item(item_id, std::move(kind));
  }
  // The activity: the newest top-level call still running.
  std::optional<protocol::Activity> activity;
  // Highest pos seen so far. With open calls at pos 4 and 7, the activity describes 7; calls with
  // a parent are passed over. If none is left, the activity is cleared.
  std::uint64_t best = 0;
  for (const auto& [open_call, open_item] : tool_items_) {
    auto item = store().get_timeline_item(summary_.id, open_item);
    if (!item || !*item) continue;
    const auto* call = std::get_if<protocol::ToolCall>(&(*item)->kind);
    if (!call || call->parent_call_id) continue;
    if (!activity || (*item)->pos >= best) {
      best = (*item)->pos;
      activity = activity_of_tool(call->detail);
    }
  }
  summary_.activity = std::move(activity);
  summary_.updated_at = wall();
  (void)publish_agent();
}

Error AgentActor::storage_error() const { return Error("storage unavailable: " + storage_failure_.value_or("")); }

Result<void> AgentActor::storage_check() const {
  if (storage_failure_) return std::unexpected(storage_error());
  return {};
}

// Puts the actor in its failed state. From then on store_item, flush_text and publish_agent return
// early, so the error status set here is held in memory and is not saved or published by them.
void AgentActor::storage_failed(const Error& error) {
  log::error(kOutputTarget, "storage failure; stopping work: " + error.full(), {{"agent", summary_.id}});
  storage_failure_ = error.full();
  summary_.status = AgentStatus::kError;
}

// Saves the agent record, then publishes it. Callers here may drop the result, because a failure
// stays in storage_failure_.
Result<void> AgentActor::publish_agent() {
  check_strand();
  if (storage_failure_) return std::unexpected(storage_error());
  // Only the short name can change behind the actor (the naming task's answer).
  auto stored = store().short_name_of(summary_.id);
  if (!stored) {
    storage_failed(stored.error());
    return std::unexpected(storage_error());
  }
  if (!*stored) {
    storage_failed(Error("agent disappeared"));
    return std::unexpected(storage_error());
  }
  // Taken from the store before the save, otherwise update_agent would write the actor's older
  // name over the new one.
  summary_.short_name = std::move(**stored);
  if (auto saved = store().update_agent(summary_); !saved) {
    storage_failed(saved.error());
    return std::unexpected(storage_error());
  }
  HubItem item = HubItem::of(protocol::Event::AgentUpsert{summary_});
  // A record with a long queue is written once here, not by each session that comes to it at
  // the same time; a short one is left to the first session that sends it.
  // Its room: the queue with an eighth more for escapes, and the rest of the record.
  if (const std::size_t queued = queued_bytes(summary_); queued >= protocol::kLongQueueBytes)
    if (auto text = protocol::event_frame_text(*item.event, queued + queued / 8 + protocol::kLongQueueBytes))
      item.frame->text.store(new std::string(std::move(*text)));
  shared_->hub.publish(std::move(item));
  return {};
}

Result<void> AgentActor::touch() {
  summary_.updated_at = wall();
  return publish_agent();
}

// Starting, running and needing input clear the last error, after which an error passed in is
// still kept. A repeated status ends here without publishing, except kError, which may carry a new
// message.
void AgentActor::set_status(AgentStatus status, std::optional<std::string> error) {
  check_strand();
  if (status == AgentStatus::kStarting || status == AgentStatus::kRunning || status == AgentStatus::kNeedsInput)
    summary_.last_error.reset();
  if (error) summary_.last_error = std::move(error);
  if (status != AgentStatus::kError && status == summary_.status) return;
  summary_.status = status;
  summary_.updated_at = wall();
  (void)publish_agent();
}

// Settles a permission request: drops it from the open sets, writes the decision into its item,
// then deletes the pending row. A second call for the same id finds no entry in request_items_ and
// returns early.
void AgentActor::resolve_request(const std::string& request_id, protocol::PermissionDecision decision,
                                 std::string_view by) {
  requests_.erase(request_id);
  auto found = request_items_.find(request_id);
  if (found == request_items_.end()) return;
  const std::string item_id = found->second;
  request_items_.erase(found);
  std::erase_if(attentions_, [&](const protocol::Attention& a) { return a.request_id == request_id; });
  // The first remaining attention takes over, or none if this was the last.
  summary_.attention = attentions_.empty() ? std::nullopt : std::optional(attentions_.front());
  auto stored = store().get_timeline_item(summary_.id, item_id);
  if (stored && *stored) {
    protocol::ItemKind kind = std::move((*stored)->kind);
    if (auto* permission = std::get_if<protocol::PermissionItem>(&kind)) {
      permission->resolution =
          protocol::PermissionResolution{.decision = std::move(decision), .resolved_at = wall(), .by = std::string(by)};
      update_item(item_id, std::move(kind));
    }
  }
  // Runs after the item is written, and is skipped if that write failed, so the pending row is not
  // removed ahead of the recorded resolution.
  if (!storage_failure_) {
    if (auto deleted = store().delete_pending_decision(summary_.id, request_id); !deleted)
      storage_failed(deleted.error());
  }
  // With two requests open, answering one keeps the agent in kNeedsInput; only the last answer
  // sets it running.
  if (request_items_.empty() && summary_.status == AgentStatus::kNeedsInput) set_status(AgentStatus::kRunning);
  summary_.updated_at = wall();
  (void)publish_agent();
}

// Gives the status to tasks without an end time; those already ended keep theirs.
void AgentActor::end_background_tasks(std::string_view status) {
  for (auto& task : summary_.background)
    if (!task.ended_at) task.status = std::string(status);
  early_task_info_.clear();
  summary_.updated_at = wall();
  (void)publish_agent();
}

Result<std::vector<store::QueuedMessageRow>> AgentActor::queued_turn_input() {
  return store().queued_messages_with_images(summary_.id);
}

// Two providers have fixed names. Others use the name from the provider list, and the id text if
// the list has no entry or no name.
std::string AgentActor::provider_label(const protocol::ProviderId& provider) const {
  switch (provider.which()) {
    case protocol::ProviderId::Which::kClaude: return "Claude Code";
    case protocol::ProviderId::Which::kCodex: return "Codex";
    default: break;
  }
  for (const auto& info : shared_->providers->list())
    if (info.provider == provider && info.name) return *info.name;
  return std::string(provider.text());
}

// Prefers the label of the chosen model and falls back to its raw id when the provider does not
// list it. With no model chosen, the provider's default is shown, or "default" if none is marked.
std::string AgentActor::model_label() const {
  std::vector<protocol::ModelInfo> models;
  for (const auto& info : shared_->providers->list())
    if (info.provider == summary_.provider) models = info.models;
  if (summary_.model) {
    for (const auto& model : models)
      if (model.id == *summary_.model) return model.label;
    return *summary_.model;
  }
  for (const auto& model : models)
    if (model.is_default) return model.label;
  return "default";
}

void AgentActor::push_notice(std::string code, protocol::NoticeLevel level, std::string text) {
  push_item(new_id("notice"), protocol::item::Notice{.level = level, .code = std::move(code), .text = std::move(text)});
}

}  // namespace yw::daemon::agents
