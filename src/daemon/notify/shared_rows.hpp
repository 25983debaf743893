// shared_rows.hpp: two small routines of the notifier: picking the waiting requests that are
// due for their one reminder, and the agent rows of the computer-wide live activity.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/agent_summary.hpp"

namespace yw::daemon::notify {

// A request waits this long (in whole seconds, more than) before its reminder.
inline constexpr std::int64_t kReminderAfterS = 1799;

// Entries of `table` (any map whose values have `filed_at`, a steady-clock instant, and a
// `reminded` flag) not yet reminded that have waited more than 1799 whole seconds at `now`:
// each is marked and copied out once. A filing time after `now` counts as no wait.
template <class Table>
std::vector<typename Table::value_type> due_reminders(Table& table, std::chrono::steady_clock::time_point now) {
  std::vector<typename Table::value_type> out;
  for (auto& entry : table) {
    auto& pending = entry.second;
    if (pending.reminded) continue;
    const auto waited = now > pending.filed_at
                            ? std::chrono::duration_cast<std::chrono::seconds>(now - pending.filed_at).count()
                            : 0;
    if (waited <= kReminderAfterS) continue;
    pending.reminded = true;
    out.push_back(entry);
  }
  return out;
}

}  // namespace yw::daemon::notify

namespace yw::daemon::live {

struct AgentRow {
  std::optional<std::uint64_t> number;  // from the caller's map
  std::string agent_id;
  std::string line;
  std::string provider;  // "claude", "codex", "acp:<id>"
  std::optional<std::string> activity_kind;
  std::optional<std::string> activity_target;  // clipped to 40 characters
  std::uint8_t phase = 2;                      // 1: it waits for the owner
  friend bool operator==(const AgentRow&, const AgentRow&) = default;
};

using AgentLine = std::function<std::string(const protocol::AgentSummary&)>;

// One row for each of the first `max` agents; `line` makes each agent's line.
std::vector<AgentRow> agent_rows(std::span<const protocol::AgentSummary> agents, std::size_t max,
                                 const std::unordered_map<std::string, std::uint64_t>& numbers, const AgentLine& line);

}  // namespace yw::daemon::live
