#include "daemon/sharing/internal/shared.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "protocol/event.hpp"
#include "share/entry.hpp"

namespace yw::daemon::sharing {

// ---- the relay and the tasks ----

Task<void> ShareManager::relay_items(std::string agent_id, std::vector<protocol::TimelineItem> items) {
  return on_strand([self = shared_from_this(), agent_id = std::move(agent_id), items = std::move(items)] {
    self->relay_event(agent_id, items);
  });
}

// While the pace holds the relay back, what the agent says meanwhile is read from the store
// when it goes on, in order after what was held.
void ShareManager::relay_event(std::string_view agent_id, const std::vector<protocol::TimelineItem>& items) {
  if (session_ && session_->relay_held) return;
  relay_here(agent_id, items);
}

void ShareManager::relay_here(std::string_view agent_id, const std::vector<protocol::TimelineItem>& items) {
  assert(running_on(executor_));
  if (!session_) return;
  auto& session = *session_;
  if (session.state.side != ShareSide::kHost || session.state.stage != ShareStage::kOpen ||
      session.state.agent_id != agent_id || !session.state.ends_at || now() >= *session.state.ends_at ||
      !session.state.agent_here)
    return;
  for (const auto& item : items) {
    const std::uint64_t seen_before = session.relay_seen;
    session.relay_seen = std::max(session.relay_seen, item.seq);
    if (item.seq <= session.relay_floor) continue;
    if (!std::holds_alternative<protocol::item::UserMessage>(item.kind) &&
        !std::holds_alternative<protocol::item::AssistantMessage>(item.kind))
      continue;
    auto entry = sh::entry_from_item(item, *session.state.agent_here, Where::kHere);
    if (!entry) continue;
    if (auto* person = std::get_if<protocol::SharedPerson>(&entry->kind)) person->text = sh::relay_text(person->text);
    if (auto* reply = std::get_if<protocol::SharedReply>(&entry->kind)) reply->text = sh::relay_text(reply->text);
    if (std::any_of(session.relay_ring.begin(), session.relay_ring.end(),
                    [&](const auto& seen) { return seen.id == entry->id; }))
      continue;
    // The other computer takes at most 600 frames in ten seconds: past the pace this item and
    // the rest wait for the tick, which reads them again from the store. Without a link they
    // wait for the resume, which goes on from the store the same way.
    if (!session.link || !session.link->paced()) {
      session.relay_seen = std::min(seen_before, item.seq - 1);
      session.relay_held = true;
      return;
    }
    if (!session.link->send(wire::Entry{*entry})) session.link->connection.close(0, "shared chat receiver is slow");
    if (session.relay_ring.size() >= kRelayRing) {
      session.relay_ring.pop_front();
      session.relay_ring_dropped = true;
    }
    session.relay_ring.push_back(std::move(*entry));
  }
}

// A relay that fell behind the hub, or that the link's pace held back, reads what it missed
// from the store, so no finished item of the shared agent is skipped in silence.
void ShareManager::resync_relay_from_store() {
  assert(running_on(executor_));
  if (!session_ || session_->state.side != ShareSide::kHost || session_->state.stage != ShareStage::kOpen ||
      !session_->state.agent_id)
    return;
  const std::string agent_id = *session_->state.agent_id;
  std::uint64_t after = session_->relay_seen;
  for (;;) {
    auto page = store_.timeline_after(agent_id, after, 200);
    if (!page) {
      log::warn(kTarget, "the shared relay could not catch up: " + page.error().message());
      return;
    }
    if (page->items.empty()) return;
    relay_here(agent_id, page->items);
    if (session_->relay_held) return;
    after = page->items.back().seq;
    if (!page->more) return;
  }
}

Task<void> ShareManager::relay_task(Hub::Subscription subscription) {
  std::weak_ptr<ShareManager> weak = weak_from_this();
  for (;;) {
    auto received = co_await subscription.receive();
    auto self = weak.lock();
    if (!self) co_return;
    assert(running_on(self->executor_));
    if (std::holds_alternative<Lagged>(received)) {
      self->resync_relay_from_store();
      continue;
    }
    if (std::holds_alternative<ChannelClosed>(received)) co_return;
    const auto& item = std::get<HubItem>(received);
    if (!item.event) continue;
    if (const auto* timeline = std::get_if<protocol::event::Timeline>(&item.event->body))
      self->relay_event(timeline->agent_id, timeline->items);
  }
}

// On every tick and after a resume: a relay that the pace or a lost link held back goes on as
// far as the pace lets it.
void ShareManager::release_relay() {
  assert(running_on(executor_));
  if (!session_ || !session_->relay_held || !session_->link) return;
  session_->relay_held = false;
  resync_relay_from_store();
}

}  // namespace yw::daemon::sharing
