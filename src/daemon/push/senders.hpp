// senders.hpp: what the notifier does besides agent events, as the hooks it is built with:
// the phones' away modes, low-disk warnings, routine outcomes, the minute's reminders and
// daily digest; and the away loop that ends overdue periods, sends "While you were away" and
// announces tasks finished during a short break.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/asio_fwd.hpp"
#include "core/task_group.hpp"
#include "daemon/push/host_notices.hpp"
#include "daemon/push/notifier.hpp"
#include "protocol/away.hpp"

namespace yw::daemon::away {
class Periods;
}

namespace yw::daemon::push {
class PushService;
}

namespace yw::daemon::notify {

std::function<std::optional<protocol::AwayMode>(std::string_view)> away_mode_hook(std::shared_ptr<away::Periods> periods);
std::function<void(push::Notifier&, const push::DiskUse&)> low_disk_hook();
std::function<void(push::Notifier&, const protocol::Event&)> event_hook();
std::function<void(push::Notifier&)> minute_hook();

// "Back online" to every phone, with the agents running now.
void send_back_online(push::Notifier& notifier, const push::PushService& push);

// The reminders due now: each once, to the phones whose "reminder" switch is not off.
void send_reminders(push::Notifier& notifier, std::chrono::steady_clock::time_point now);

// Tells the phones that have not heard of `note`'s version yet, Turkish phones first; true when
// some phone still had to be told (whether or not its push then went through).
bool announce_update(push::Notifier& notifier, const protocol::ReleaseNote& note);
// The update announcer, a task of `tasks`, whose stop ends it: after `first_wait`, while
// "update_announce" names the running version, announces it every `period` until every phone
// was told or a day has passed, then clears the setting.
void spawn_update_announcer(TaskGroup& tasks, std::shared_ptr<push::Notifier> notifier,
                            std::chrono::milliseconds first_wait,
                            std::chrono::milliseconds period = std::chrono::seconds(300));
// The announcer's first wait: YW_UPDATE_FIRST_MS when it is a number of milliseconds, else 20 s.
std::chrono::milliseconds update_first_wait(const char* configured);

// "While you were away" of one ended period, in `language`.
Notice away_summary_notice(protocol::Language language, const Computer& computer, std::int64_t started_at,
                           const protocol::AwaySummary& summary);

// One pass of the away loop; `push` sends the summaries (nothing is sent without its sender).
Task<void> away_tick(std::shared_ptr<push::Notifier> notifier, std::shared_ptr<push::PushService> push,
                     std::shared_ptr<away::Periods> periods);
// The loop itself, a task of `tasks`: every 5 seconds, the first at once, until the group's
// stop ends it.
void spawn_away_loop(TaskGroup& tasks, std::shared_ptr<push::Notifier> notifier, std::shared_ptr<push::PushService> push,
                     std::shared_ptr<away::Periods> periods, std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace yw::daemon::notify
