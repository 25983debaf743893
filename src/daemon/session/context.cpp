#include "daemon/session/context.hpp"

#include <algorithm>

#include "protocol/agent_summary.hpp"
#include "protocol/event.hpp"

namespace yw::daemon::session {

namespace {

constexpr std::string_view kWords[ClientFeatures::kCount] = {
    "", "acp", "background_history", "away", "update", "shared", "pairing_confirm"};

}  // namespace

ClientFeatures::ClientFeatures(bool panel) {
  flags_[kEnglish].store(false);
  for (unsigned s = kAcp; s < kCount; ++s) flags_[s].store(panel);
}

void ClientFeatures::apply(const std::vector<std::string>& words, bool english) {
  set(kEnglish, english);
  for (unsigned s = kAcp; s < kCount; ++s)
    set(static_cast<Switch>(s), std::ranges::find(words, kWords[s]) != words.end());
}

protocol::AgentSummary ClientFeatures::trim_background_tasks(protocol::AgentSummary agent) const {
  if (on(kBackgroundHistory)) return agent;
  std::erase_if(agent.background, [](const protocol::BackgroundTask& task) {
    return task.ended_at.has_value() || (task.status && *task.status != "running");
  });
  return agent;
}

bool ClientFeatures::adapts(const protocol::Event& event) const {
  // Timeline items are localized only once the notification texts exist; until then only
  // agent records change.
  const auto* upsert = std::get_if<protocol::Event::AgentUpsert>(&event.body);
  if (!upsert || on(kBackgroundHistory)) return false;
  return std::ranges::any_of(upsert->agent.background, [](const protocol::BackgroundTask& task) {
    return task.ended_at.has_value() || (task.status && *task.status != "running");
  });
}

protocol::Event ClientFeatures::adapt_event(const protocol::Event& event) const {
  if (const auto* upsert = std::get_if<protocol::Event::AgentUpsert>(&event.body))
    return protocol::Event(protocol::Event::AgentUpsert{trim_background_tasks(upsert->agent)});
  return event;
}

bool TimelineSubscriptions::contains(std::string_view agent_id) const {
  std::lock_guard hold(lock_);
  return ids_.contains(agent_id);
}

void TimelineSubscriptions::add(std::string agent_id) {
  std::lock_guard hold(lock_);
  ids_.insert(std::move(agent_id));
}

void TimelineSubscriptions::remove(std::string_view agent_id) {
  std::lock_guard hold(lock_);
  if (auto at = ids_.find(agent_id); at != ids_.end()) ids_.erase(at);
}

}  // namespace yw::daemon::session
