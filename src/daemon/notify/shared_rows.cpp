/*
 * Turns agent summaries into display rows, in the order given and up to the caller's maximum, with
 * numbers and lines supplied by the caller and nothing kept between calls.
 */
#include "daemon/notify/shared_rows.hpp"

#include "daemon/notify/format.hpp"

namespace yw::daemon::live {

std::vector<AgentRow> agent_rows(std::span<const protocol::AgentSummary> agents, std::size_t max,
                                 const std::unordered_map<std::string, std::uint64_t>& numbers, const AgentLine& line) {
  std::vector<AgentRow> out;
  for (std::size_t i = 0; i < agents.size() && i < max; ++i) {
    const protocol::AgentSummary& agent = agents[i];
    AgentRow row;
    // An agent absent from the map gets a row without a number.
    if (auto found = numbers.find(agent.id); found != numbers.end()) row.number = found->second;
    row.agent_id = agent.id;
    // Calling an empty std::function throws, so without one the line stays empty.
    row.line = line ? line(agent) : std::string();
    const std::string_view provider = agent.provider.text();
    row.provider = provider == "claude" || provider == "codex" ? std::string(provider) : "acp:" + std::string(provider);
    if (agent.activity) {
      row.activity_kind = agent.activity->kind;
      row.activity_target = notify::format::clip_chars(agent.activity->target, 40);
    }
    row.phase = agent.attention ? 1 : 2;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace yw::daemon::live
