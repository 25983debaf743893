/*
 * Decides whether a phone gets a category of notification: its own stored setting wins, and a
 * default bit mask answers when it set nothing.
 */
#include "daemon/push/prefs.hpp"

#include <array>

namespace yw::daemon::push {

namespace {

// Indexed by the enum's value, so the order must match NotifyCategory; the empty entry only holds
// the place of kAlways.
constexpr std::array<std::string_view, 15> kNames = {
    "permission", "question", "reminder",    "turn_done",  "agent_error", "rate_limit",    "job_output", "job_failed",
    "job_missed", "",         "host_status", "disk",       "digest",      "live_activity", "update"};

}  // namespace

std::optional<std::string_view> category_name(NotifyCategory category) {
  if (category == NotifyCategory::kAlways) return std::nullopt;
  return kNames[static_cast<std::size_t>(category)];
}

bool category_enabled(const protocol::NotifyPrefs& prefs, NotifyCategory category) {
  const auto name = category_name(category);
  if (!name) return true;
  if (auto entry = prefs.categories.find(std::string(*name)); entry != prefs.categories.end()) return entry->second;
  // For kTurnDone, index 3, 0x7ED7 >> 3 is 0xFDA, whose low bit is 0: off by default.
  return (kDefaultCategories >> static_cast<unsigned>(category)) & 1u;
}

}  // namespace yw::daemon::push
