// prefs.hpp: the notification categories a phone can switch, and whether one is on for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/notify_prefs.hpp"

namespace yw::daemon::push {

// In index order; kAlways has no name, so no preference can switch it off.
enum class NotifyCategory : std::uint8_t {
  kPermission, kQuestion, kReminder, kTurnDone, kAgentError, kRateLimit, kJobOutput, kJobFailed,
  kJobMissed, kAlways, kHostStatus, kDisk, kDigest, kLiveActivity, kUpdate
};

// Bit i set: category i is on when the phone set nothing for it.
inline constexpr std::uint16_t kDefaultCategories = 0x7ED7;

// The key of the category in a phone's `categories`; none for kAlways.
std::optional<std::string_view> category_name(NotifyCategory category);

bool category_enabled(const protocol::NotifyPrefs& prefs, NotifyCategory category);

}  // namespace yw::daemon::push
