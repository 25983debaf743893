/*
 * Turns the two stored JSON columns into records through one template, which returns a
 * default-built record when the text does not parse. A process-wide, mutex-guarded set of agent
 * and column pairs decides whether that failure is logged.
 */
#include "protocol/agent_row.hpp"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/log.hpp"

namespace yw::protocol {

namespace {

// A broken row is read again on every listing; one warning per agent and column is enough.
bool first_warning(std::string_view agent_id, std::string_view column) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>, std::less<>> warned;
  std::lock_guard lock(mutex);
  // emplace reports true only when the pair is new, so testing and marking are one step under the
  // lock. The strings are copied because the set outlives the views.
  return warned.emplace(std::string(agent_id), std::string(column)).second;
}

template <class T>
T read_column(std::string_view agent_id, std::string_view column, std::string_view text,
              std::string_view fallback) {
  auto read = json::from_text<T>(text);
  if (read) return std::move(*read);
  if (first_warning(agent_id, column)) {
    log::warn("yarro_wells::store", fallback,
              {{"agent_id", std::string(agent_id)}, {"column", std::string(column)},
               {"error", read.error().message()}});
  }
  return T{};
}

}  // namespace

UsageTotals usage_from_row(std::string_view agent_id, std::string_view text) {
  // "{}" would fail on the required token keys and log a warning for an agent with no usage yet.
  if (text == "{}") return UsageTotals{};
  return read_column<UsageTotals>(agent_id, "usage_json", text,
                                  "stored usage totals do not read; the agent starts from zero");
}

LiveState live_state_from_row(std::string_view agent_id, std::string_view text) {
  return read_column<LiveState>(agent_id, "live_json", text,
                                "stored live state does not read; the agent starts without it");
}

}  // namespace yw::protocol
