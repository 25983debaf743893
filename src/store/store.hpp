// store.hpp: the handle to "yarro-wells.db", where everything the service remembers lives.
// Copies share one connection behind one lock; every method takes the lock for its own
// statements only and runs synchronously on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/image_attachment.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/queued_message.hpp"
#include "protocol/timeline_item.hpp"

namespace yw::store {

namespace internal {
struct StoreState;
struct Access;
}  // namespace internal

// The wall clock as signed Unix milliseconds, truncated; 0 before 1970.
std::int64_t now_ms();

// A message waiting for its agent, as listed with the agent.
using QueuedMessage = protocol::QueuedMessage;

// ---- Agents, queued messages, turns, timeline and pending decisions ----

// The message an agent is created with, queued in the same transaction as the agent.
struct FirstMessage {
  std::string id;
  std::string text;
  std::vector<protocol::ImageAttachment> images;
};

// An agent as loaded to run it: the record and the instructions it was created with.
struct StoredAgent {
  protocol::AgentSummary agent;
  std::optional<std::string> instructions;
};

// A queued message as the sending side reads it. `image_count` is what the sender stored;
// `images` is empty when the stored images do not read.
struct QueuedMessageRow {
  QueuedMessage message;
  std::vector<protocol::ImageAttachment> images;
  std::optional<std::string> source;

  bool operator==(const QueuedMessageRow&) const = default;
};

// The finished turns of one local calendar day, all agents together.
struct DayUsage {
  std::string day;  // "%Y-%m-%d"
  std::uint32_t turns = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double cost_usd = 0;

  bool operator==(const DayUsage&) const = default;
};

// One page of a timeline. Rows whose JSON does not read are left out, so a page may hold
// fewer items than asked even when `more` is set; `cursor` still moves past them: pass it as
// the next page's seq (forward) or pos (backward), so paging always gets further.
struct TimelinePage {
  std::vector<protocol::TimelineItem> items;
  bool more = false;  // more rows matched than the limit
  std::uint64_t cursor = 0;
};

class Store final {
 public:
  // Opens (creating the file, never its folder), migrates and, when much of the file is free,
  // compacts. Fails with "cannot open <path>" or "migration <n> failed" and the cause below.
  static Result<Store> open(const std::filesystem::path& file);

  // Settings: single text values under fixed or prefixed keys.
  Result<void> set_setting(std::string_view key, std::string_view value) const;
  // Empty when the key has no row.
  Result<std::optional<std::string>> get_setting(std::string_view key) const;
  // Deleting an absent key succeeds.
  Result<void> delete_setting(std::string_view key) const;

  // The two logs never fail their caller: a write that fails is logged as a warning, and the
  // action it records goes on.
  void audit(std::string_view actor, std::string_view action, std::string_view detail) const;
  void security_log(std::string_view actor, std::string_view action) const;

  // Whether any agent or phone was ever recorded, archived agents and revoked phones included:
  // tells an existing installation from a new one.
  Result<bool> has_agents_or_devices() const;

  // Start-up clean-up. Marks the agents that the previous run left starting, idle, running or
  // waiting for input as closed, clears the live state of every closed or failed agent and
  // drops the decisions still waiting for delivery; returns how many agents it closed.
  Result<std::uint64_t> close_stale_agents() const;
  // Deletes the login sessions whose expiry is now or earlier.
  Result<void> purge_expired_auth_sessions() const;
  // Deletes every pairing that was waiting for confirmation.
  Result<void> clear_pending_devices() const;

  // Queued messages, by created_at and then in the order they were queued.
  Result<std::vector<QueuedMessage>> queued_messages(std::string_view agent_id) const;
  // True when a row was deleted, false when the message was not queued (already sent).
  Result<bool> delete_queued_message(std::string_view agent_id, std::string_view message_id) const;
  // All or none: one transaction; ids that are not queued are skipped.
  Result<void> remove_queued_messages(std::string_view agent_id,
                                      std::span<const std::string> message_ids) const;

  // Deleting a pair that has no row succeeds.
  Result<void> delete_pending_decision(std::string_view agent_id,
                                       std::string_view request_id) const;

  // ---- Agents, queued messages, turns, timeline and pending decisions ----

  // Agents. Stored texts of mode, status or provider that are no longer known read as ask,
  // closed and claude; usage or live state that does not read gives zero totals or the empty
  // live state (with a warning), never a failed read.
  // One transaction: the agent and its first message are stored together or not at all.
  Result<void> insert_agent(const protocol::AgentSummary& agent,
                            std::optional<std::string_view> instructions,
                            std::optional<std::string_view> client_request_id,
                            const std::optional<FirstMessage>& first_message) const;
  // The record with its queued messages; empty when no agent has the id.
  Result<std::optional<StoredAgent>> get_agent(std::string_view id) const;
  Result<std::optional<protocol::AgentSummary>> agent_by_client_request_id(
      std::string_view client_request_id) const;
  // Most recently updated first, each with its queued messages.
  Result<std::vector<protocol::AgentSummary>> list_agents(bool include_archived) const;
  // Saves every field the agent may change; an id without a row changes nothing.
  Result<void> update_agent(const protocol::AgentSummary& agent) const;
  // The title becomes the short name too, locked.
  Result<void> rename_agent(std::string_view id, std::string_view title) const;
  // Chooses a short name unique among the unarchived agents; true when one was stored. A
  // locked name is never replaced, and an existing one only when `force` is set. Fails when no
  // agent has the id.
  Result<bool> ensure_short_name(std::string_view id, std::string_view base_text,
                                 std::string_view second_text, bool force) const;
  // Locks the short name against automatic choices and returns it.
  Result<std::optional<std::string>> lock_short_name(std::string_view id) const;
  // Removes the agent with its decisions, timeline, queue and change baseline.
  Result<void> delete_agent(std::string_view id) const;

  // Queuing an id the agent already has keeps the stored message and succeeds.
  Result<void> enqueue_message(std::string_view agent_id, const QueuedMessage& message,
                               std::span<const protocol::ImageAttachment> images,
                               std::optional<std::string_view> source) const;
  // By created_at and then in the order they were queued.
  Result<std::vector<QueuedMessageRow>> queued_messages_with_images(
      std::string_view agent_id) const;

  // One transaction: the turn's closing item, the agent's row and the local day's usage.
  Result<void> finish_turn(const protocol::AgentSummary& agent, const protocol::TimelineItem& item,
                           const protocol::TurnSummary& summary) const;
  // Zeros for a day without finished turns.
  Result<DayUsage> usage_for_day(std::string_view day) const;

  // Timeline. An update keeps the item's stored pos, whatever pos the item carries.
  Result<void> upsert_timeline_item(const protocol::TimelineItem& item) const;
  // Numbers the item (seq = pos = the agent's highest seq + 1) and stores it, keeping the
  // agent's newest 1,024 positions; false, and nothing changed, when the id is already there.
  Result<bool> append_capped_timeline_item(protocol::TimelineItem& item) const;
  // In pos order, as written; fails on the first item that does not read.
  Result<std::vector<protocol::TimelineItem>> all_timeline_items(std::string_view agent_id) const;
  // Items changed after `seq`, in seq order.
  Result<TimelinePage> timeline_after(std::string_view agent_id, std::uint64_t seq,
                                      std::uint32_t limit) const;
  // The newest items below `pos` (the newest of all without one), oldest first.
  Result<TimelinePage> timeline_before(std::string_view agent_id, std::optional<std::uint64_t> pos,
                                       std::uint32_t limit) const;
  // Empty both for a missing item and for one that does not read.
  Result<std::optional<protocol::TimelineItem>> get_timeline_item(std::string_view agent_id,
                                                                  std::string_view item_id) const;
  // 0 when the agent has no items.
  Result<std::int64_t> max_timeline_seq(std::string_view agent_id) const;
  // Up to `limit` items of each kind in turn, latest written first.
  Result<std::vector<protocol::TimelineItem>> search_timeline(
      std::string_view agent_id, std::span<const std::string_view> kinds,
      std::uint32_t limit) const;
  // The newest assistant text that is not blank, among the 50 newest items.
  Result<std::optional<std::string>> last_assistant_text(std::string_view agent_id) const;
  // Up to 50 items holding `path` as a whole string value.
  Result<std::vector<protocol::TimelineItem>> timeline_items_mentioning(
      std::string_view agent_id, std::string_view path) const;

  // A decision saved again for the same request replaces the first.
  Result<void> save_pending_decision(std::string_view agent_id, std::string_view request_id,
                                     const protocol::PermissionDecision& decision) const;

 private:
  friend struct internal::Access;
  explicit Store(std::shared_ptr<internal::StoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::StoreState> state_;
};

}  // namespace yw::store
