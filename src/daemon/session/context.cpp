/*
 * Fits outgoing events to one client's language and declared abilities. The switches start from
 * the constructor's default and are replaced by apply; adapts then tells whether an event holds
 * anything to change, and adapt_event builds the changed copy, leaving the original as it was. The
 * two must agree on their conditions, or an event would go out unadapted. Apart from this, a
 * mutex-guarded set keeps the agent ids whose timelines are subscribed to.
 */
#include "daemon/session/context.hpp"

#include <algorithm>

#include "daemon/notify/texts.hpp"
#include "protocol/agent_summary.hpp"
#include "protocol/event.hpp"
#include "protocol/timeline_item.hpp"
#include "share/entry.hpp"

namespace yw::daemon::session {

namespace {

// Indexed by switch, so the order must follow the enum. apply looks words up from kAcp on, because
// the language comes as its own argument.
constexpr std::string_view kWords[ClientFeatures::kCount] = {
    "", "acp", "background_history", "away", "update", "shared", "pairing_confirm"};

// Stored notices of trusted commands carry the Turkish text.
constexpr std::string_view kTrustedNoticeTurkish = "Güvenilen komut sormadan çalıştırıldı: ";

bool computer_request(const protocol::TimelineItem& item) {
  const auto* permission = std::get_if<protocol::PermissionItem>(&item.kind);
  return permission && (permission->tool_name == "computer_control" || permission->tool_name == "computer_view");
}

bool turkish_trusted_notice(const protocol::TimelineItem& item) {
  const auto* notice = std::get_if<protocol::item::Notice>(&item.kind);
  return notice && notice->code == "trusted_command" && notice->text.starts_with(kTrustedNoticeTurkish);
}

// The shared chat's mark of a missing part whose text is not the client's language's (rows
// stored before the mark was stored in Turkish carry the English text).
bool foreign_gap_notice(const ClientFeatures& features, const protocol::TimelineItem& item) {
  const auto* notice = std::get_if<protocol::item::Notice>(&item.kind);
  return notice && notice->code == yw::share::kGapCode &&
         notice->text != yw::share::gap_text(features.on(ClientFeatures::kEnglish));
}

// An explanation stored before the kind keys existed.
bool lacks_kind_keys(const protocol::TimelineItem& item) {
  const auto* permission = std::get_if<protocol::PermissionItem>(&item.kind);
  // A missing effect key counts only when there is an effect to describe: an explanation with a
  // kind and no effect is complete.
  return permission && permission->human &&
         (!permission->human->kind || (!permission->human->effect_kind && permission->human->effect));
}

// Must cover the same cases as the branches of localize_items, since adapts relies on it to find
// items that need rewriting.
bool localizes(const ClientFeatures& features, const protocol::TimelineItem& item) {
  return computer_request(item) || lacks_kind_keys(item) ||
         (features.on(ClientFeatures::kEnglish) && turkish_trusted_notice(item)) || foreign_gap_notice(features, item);
}

}  // namespace

ClientFeatures::ClientFeatures(bool panel) {
  flags_[kEnglish].store(false);
  for (unsigned s = kAcp; s < kCount; ++s) flags_[s].store(panel);
}

// Replaces the whole set rather than adding to it: a known word missing from `words` turns its
// switch off, even one the constructor turned on. Words not in the table are ignored.
void ClientFeatures::apply(const std::vector<std::string>& words, bool english) {
  set(kEnglish, english);
  for (unsigned s = kAcp; s < kCount; ++s)
    set(static_cast<Switch>(s), std::ranges::find(words, kWords[s]) != words.end());
}

protocol::AgentSummary ClientFeatures::trim_background_tasks(protocol::AgentSummary agent) const {
  if (on(kBackgroundHistory)) return agent;
  // Either sign of an end is enough to drop a task: an end time, or a status other than "running".
  // A task with neither is kept as still running.
  std::erase_if(agent.background, [](const protocol::BackgroundTask& task) {
    return task.ended_at.has_value() || (task.status && *task.status != "running");
  });
  return agent;
}

void ClientFeatures::localize_items(std::vector<protocol::TimelineItem>& items) const {
  const protocol::Language language(on(kEnglish) ? protocol::Language::Which::kEnglish
                                                 : protocol::Language::Which::kTurkish);
  for (auto& item : items) {
    // The first matching branch wins. A computer request gets its whole explanation rebuilt in the
    // client's language, whether or not one was stored, so it never needs the backfill below.
    if (computer_request(item)) {
      auto& permission = std::get<protocol::PermissionItem>(item.kind);
      permission.human = notify::texts::permission_title(language, permission, {});
    } else if (lacks_kind_keys(item)) {
      // Stored explanations carry the Turkish texts, whatever this client reads.
      notify::texts::backfill_kind_keys(protocol::Language(protocol::Language::Which::kTurkish),
                                        *std::get<protocol::PermissionItem>(item.kind).human);
    } else if (on(kEnglish) && turkish_trusted_notice(item)) {
      auto& notice = std::get<protocol::item::Notice>(item.kind);
      // The test above has matched the prefix, so cutting it leaves just the command: a notice
      // ending in "çalıştırıldı: ls" passes on "ls", which is then worded in English.
      notice.text = notify::texts::trusted_command_notice(
          language, std::string_view(notice.text).substr(kTrustedNoticeTurkish.size()));
    } else if (foreign_gap_notice(*this, item)) {
      std::get<protocol::item::Notice>(item.kind).text = std::string(yw::share::gap_text(on(kEnglish)));
    }
  }
}

bool ClientFeatures::adapts(const protocol::Event& event) const {
  if (const auto* timeline = std::get_if<protocol::Event::Timeline>(&event.body))
    return std::ranges::any_of(timeline->items,
                               [&](const protocol::TimelineItem& item) { return localizes(*this, item); });
  const auto* upsert = std::get_if<protocol::Event::AgentUpsert>(&event.body);
  // With background history on, trim_background_tasks returns the agent whole, so there is nothing
  // to adapt. Otherwise the test below must stay the same as the one used for trimming.
  if (!upsert || on(kBackgroundHistory)) return false;
  return std::ranges::any_of(upsert->agent.background, [](const protocol::BackgroundTask& task) {
    return task.ended_at.has_value() || (task.status && *task.status != "running");
  });
}

protocol::Event ClientFeatures::adapt_event(const protocol::Event& event) const {
  if (const auto* upsert = std::get_if<protocol::Event::AgentUpsert>(&event.body))
    return protocol::Event(protocol::Event::AgentUpsert{trim_background_tasks(upsert->agent)});
  if (const auto* timeline = std::get_if<protocol::Event::Timeline>(&event.body)) {
    // The event is const, so the items are rewritten in a copy.
    protocol::Event::Timeline localized = *timeline;
    localize_items(localized.items);
    return protocol::Event(std::move(localized));
  }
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
  // The id is looked up first, so removing one that was not subscribed does nothing.
  if (auto at = ids_.find(agent_id); at != ids_.end()) ids_.erase(at);
}

}  // namespace yw::daemon::session
