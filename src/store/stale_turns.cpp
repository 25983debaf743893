// stale_turns.cpp: at start-up, the turns that the previous run left open are closed in each
// timeline, so that clients see a finished turn instead of one that seems to run forever.
#include "store/internal/timeline_rows.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/uuid.hpp"
#include "store/internal/state.hpp"

namespace yw::store::internal {
namespace {

using protocol::TimelineItem;

constexpr std::uint32_t kTailPage = 500;

// The items after the agent's last turn_ended, newest first.
Result<std::vector<TimelineItem>> open_tail(const Store& store, std::string_view agent_id) {
  std::vector<TimelineItem> tail;
  std::optional<std::uint64_t> before;
  for (;;) {
    auto page = store.timeline_before(agent_id, before, kTailPage);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto item = page->items.rbegin(); item != page->items.rend(); ++item) {
      if (std::holds_alternative<protocol::TurnSummary>(item->kind)) return tail;
      tail.push_back(std::move(*item));
    }
    if (!page->more) return tail;
    // The cursor, not the oldest item: it moves on even when no row of the page read.
    before = page->cursor;
  }
}

// Puts the item in the state a turn that no longer runs leaves it in; false when it already is.
bool settle(protocol::ItemKind& kind, std::int64_t now) {
  namespace item = protocol::item;
  if (auto* message = std::get_if<item::AssistantMessage>(&kind))
    return std::exchange(message->streaming, false);
  if (auto* reasoning = std::get_if<item::Reasoning>(&kind))
    return std::exchange(reasoning->streaming, false);
  if (auto* call = std::get_if<protocol::ToolCall>(&kind)) {
    if (call->status != protocol::ToolStatus::kRunning) return false;
    call->status = protocol::ToolStatus::kCanceled;
    return true;
  }
  if (auto* todo = std::get_if<item::Todo>(&kind)) {
    bool changed = false;
    for (protocol::TodoItem& entry : todo->items)
      if (entry.status == protocol::TodoStatus::kInProgress) {
        entry.status = protocol::TodoStatus::kPending;
        changed = true;
      }
    return changed;
  }
  if (auto* permission = std::get_if<protocol::PermissionItem>(&kind)) {
    if (permission->resolution) return false;
    permission->resolution = protocol::PermissionResolution{
        .decision = protocol::decision::Deny{.message = std::nullopt, .interrupt = true},
        .resolved_at = now,
        .by = "restart"};
    return true;
  }
  return false;
}

Result<void> close_turn(const Store& store, std::string_view agent_id) {
  auto tail = open_tail(store, agent_id);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (tail->empty()) return {};

  auto highest = store.max_timeline_seq(agent_id);
  if (!highest) return std::unexpected(std::move(highest.error()));
  auto counter = static_cast<std::uint64_t>(*highest);
  const std::int64_t now = Access::state(store).clock();

  // Newest first, so the newest repaired item takes the lowest new number.
  for (TimelineItem& item : *tail) {
    if (!settle(item.kind, now)) continue;
    item.seq = ++counter;
    item.updated_at = now;
    if (auto stored = store.upsert_timeline_item(item); !stored) return stored;
  }

  protocol::TurnSummary interrupted;
  interrupted.outcome = protocol::TurnOutcome::kInterrupted;
  TimelineItem ended{
      .id = "turn-" + uuid::v7(),
      .agent_id = std::string(agent_id),
      .seq = counter + 1,
      .pos = counter + 1,
      .turn_id = tail->front().turn_id,
      .created_at = now,
      .updated_at = now,
      .kind = std::move(interrupted),
      .share = std::nullopt,
  };
  return store.upsert_timeline_item(ended);
}

}  // namespace

Result<void> close_interrupted_turns(const Store& store) {
  auto ids = locked(store, [](Connection& connection) -> Result<std::vector<std::string>> {
    auto statement = connection.statement(
        "SELECT id FROM agents WHERE status IN ('starting', 'running', 'needs_input')");
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<std::string> out;
    for (;;) {
      auto row = (*statement)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      auto id = (*statement)->text(0);
      if (!id) return std::unexpected(std::move(id.error()));
      out.push_back(std::move(*id));
    }
  });
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The lock is free here: each timeline call takes it for its own statements.
  for (const std::string& id : *ids)
    if (auto closed = close_turn(store, id); !closed)
      log::warn(kLogTarget, "cannot close the interrupted turn: " + closed.error().full(),
                {{"agent", id}});
  return {};
}

}  // namespace yw::store::internal
