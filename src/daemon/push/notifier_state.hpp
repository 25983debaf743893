// notifier_state.hpp: what the notifier's parts share, inside the notifier only: the log
// targets, small rules on kinds and agents, the queued jobs, the live-activity entries, and the
// state kept on the notifier's strand.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/push/live.hpp"
#include "daemon/push/notifier.hpp"

namespace yw::daemon::push {
namespace detail {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "yarro_wells::notify";
constexpr std::string_view kLiveTarget = "yarro_wells::notify::live";

inline std::uint64_t unix_s() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

inline double now_unix_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

inline bool routine_kind(std::string_view kind) {
  return one_of(kind, {"job_output", "job_failed", "job_missed", "job_skipped"});
}

inline bool active_status(protocol::AgentStatus status) {
  using S = protocol::AgentStatus;
  return status == S::kStarting || status == S::kRunning || status == S::kNeedsInput;
}

// An agent the computer-wide activity shows: not archived, at work, and no routine's.
inline bool on_computer_activity(const protocol::AgentSummary& agent) {
  return !agent.archived_at && active_status(agent.status) && !agent.job_id;
}

inline const protocol::tool::Shell* shell_of(const protocol::PermissionItem& item) {
  return item.detail ? std::get_if<protocol::tool::Shell>(&*item.detail) : nullptr;
}

inline live::Ending ending_of(std::optional<protocol::TurnOutcome> outcome) {
  if (!outcome) return live::Ending::kNone;
  switch (*outcome) {
    case protocol::TurnOutcome::kCompleted: return live::Ending::kCompleted;
    case protocol::TurnOutcome::kFailed: return live::Ending::kFailed;
    case protocol::TurnOutcome::kInterrupted: return live::Ending::kStopped;
  }
  return live::Ending::kNone;
}

struct Job {
  GatewayPush push{};
  PushSender::Reseal reseal{};  // the alert sealed afresh, for a try again
  std::optional<GatewayPush> urgent{};
  std::string urgent_key{};
  std::optional<std::string> agent_id{};
  std::optional<std::string> request_id{};
  std::string device{};
  std::string kind{};
  std::optional<std::pair<std::string, std::string>> disk_mark{};
  std::optional<std::string> update_version{};
  // A live-activity push; `live_key` names its activity (none for a start push).
  bool live = false;
  std::optional<std::string> live_key{};
};

struct PhoneQueue {
  std::deque<Job> jobs;
  bool draining = false;
};

struct HeldRequest {
  std::string agent_id;
  protocol::PermissionItem item;
  std::uint64_t order = 0;
};

struct LiveSwitches {
  bool enabled = true;
  bool computer = false;
};

struct LiveEntry {
  std::optional<double> started_at{};
  std::optional<live::Content> last_sent{};
  std::optional<Clock::time_point> last_update_at{};
  std::set<std::string> start_sent{};
  std::map<std::string, std::pair<std::string, Clock::time_point>> confirmed{};
  std::map<std::string, Clock::time_point> shown{};
  bool refresh_pending = false;
  bool turn_continues = false;
  std::optional<Clock::time_point> turn_ended_at{};
  std::optional<protocol::TurnOutcome> turn_outcome{};
};

}  // namespace detail

struct Notifier::State {
  using Clock = detail::Clock;
  bool started = false;
  bool stopped = false;
  std::size_t posted = 0;  // posted work not yet run (on the strand)
  std::unordered_map<std::string, detail::PhoneQueue> queues;
  std::map<std::string, std::string> disk_warnings;
  std::unordered_map<std::string, protocol::AgentSummary> agents;
  std::optional<std::vector<store::PushTarget>> targets;
  Clock::time_point targets_at{};
  std::unordered_map<std::string, detail::LiveSwitches> switches;
  std::map<std::string, detail::HeldRequest> held;
  std::uint64_t held_order = 0;
  // Requests the service answered by itself; later copies of their items stay quiet.
  std::set<std::string> service_answered;
  std::deque<std::string> service_answered_order;
  std::unordered_map<std::string, Clock::time_point> error_throttle;
  std::optional<live::LastTurn> last_turn;
  std::unordered_map<std::string, std::string> names;  // locked short names by agent id
  std::unordered_map<std::string, detail::LiveEntry> live;
  std::optional<std::string> live_focus;
  std::unique_ptr<boost::asio::steady_timer> minute_timer, disk_timer;
};

}  // namespace yw::daemon::push
