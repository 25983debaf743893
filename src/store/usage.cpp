// usage.cpp: the end of a turn, which stores the turn's closing item, the agent's row and the
// day's usage together, and the daily usage read back for the usage request and the digest.
#include "store/store.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "store/internal/agent_columns.hpp"
#include "store/internal/state.hpp"
#include "store/internal/timeline_rows.hpp"

namespace yw::store {

using internal::Connection;

namespace {

// The computer's zone may change while the service runs, so it is read again, but not on
// every turn: reading it is a file read. A changed TZ is seen at once, a changed zone file
// within a minute.
void refresh_zone() {
  static std::mutex mutex;
  static std::optional<std::string> zone_variable;
  static std::optional<std::chrono::steady_clock::time_point> read_at;
  std::lock_guard lock(mutex);
  const char* tz = std::getenv("TZ");
  std::optional<std::string> variable = tz ? std::optional<std::string>(tz) : std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (read_at && variable == zone_variable && now - *read_at < std::chrono::minutes(1)) return;
  ::tzset();
  zone_variable = std::move(variable);
  read_at = now;
}

// "%Y-%m-%d" of the local calendar date at `unix_ms`, by the offset in force at that moment.
std::string local_day(std::int64_t unix_ms) {
  refresh_zone();
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  std::array<char, 32> day{};
  std::size_t length = std::strftime(day.data(), day.size(), "%Y-%m-%d", &local);
  return std::string(day.data(), length);
}

}  // namespace

Result<void> Store::finish_turn(const protocol::AgentSummary& agent,
                                const protocol::TimelineItem& item,
                                const protocol::TurnSummary& summary) const {
  const Doing doing{"finish turn of agent", agent.id};
  auto seq = internal::to_sql_integer(item.seq);
  if (!seq) return std::unexpected(doing.failed(std::move(seq.error())));
  auto pos = internal::to_sql_integer(item.pos);
  if (!pos) return std::unexpected(doing.failed(std::move(pos.error())));
  auto input = internal::to_sql_integer(summary.input_tokens.value_or(0));
  if (!input) return std::unexpected(doing.failed(std::move(input.error())));
  auto output = internal::to_sql_integer(summary.output_tokens.value_or(0));
  if (!output) return std::unexpected(doing.failed(std::move(output.error())));
  // SQLite stores NaN as NULL, which the NOT NULL column refuses: the whole turn would be lost
  // for one unreadable cost figure.
  double cost = summary.cost_usd.value_or(0.0);
  if (!std::isfinite(cost)) cost = 0.0;
  const std::string json = item.serialize();

  // Outside the store's lock: the zone may have to be read first.
  const std::string day = local_day(internal::Access::state(*this).clock());
  return internal::locked(*this, doing, [&](Connection& connection) {
    return internal::in_transaction(connection, [&]() -> Result<void> {
      {
        auto statement = connection.statement(
            "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!statement) return std::unexpected(std::move(statement.error()));
        auto ran = (*statement)->bind_all(item.agent_id, item.id, *seq, *pos, json).run();
        if (!ran) return ran;
      }
      if (auto saved = internal::update_agent_row(connection, agent); !saved) return saved;
      auto statement = connection.statement(
          "INSERT INTO usage_daily(day, turns, input_tokens, output_tokens, cost_usd) VALUES (?1, 1, ?2, ?3, ?4)\n"
          "ON CONFLICT(day) DO UPDATE SET turns = turns + 1, input_tokens = input_tokens + excluded.input_tokens,\n"
          "output_tokens = output_tokens + excluded.output_tokens, cost_usd = cost_usd + excluded.cost_usd");
      if (!statement) return std::unexpected(std::move(statement.error()));
      return (*statement)->bind_all(day, *input, *output, cost).run();
    });
  });
}

Result<DayUsage> Store::usage_for_day(std::string_view day) const {
  return internal::locked(*this, {"read usage of day", day}, [&](Connection& connection) -> Result<DayUsage> {
    auto statement = connection.statement(
        "SELECT turns, input_tokens, output_tokens, cost_usd FROM usage_daily WHERE day = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = (*statement)->bind(1, day).step();
    if (!row) return std::unexpected(std::move(row.error()));
    DayUsage usage{.day = std::string(day)};
    if (!*row) return usage;
    auto turns = (*statement)->unsigned32(0);
    if (!turns) return std::unexpected(std::move(turns.error()));
    auto input = (*statement)->integer(1);
    if (!input) return std::unexpected(std::move(input.error()));
    auto output = (*statement)->integer(2);
    if (!output) return std::unexpected(std::move(output.error()));
    auto cost = (*statement)->real(3);
    if (!cost) return std::unexpected(std::move(cost.error()));
    usage.turns = *turns;
    usage.input_tokens = *input;
    usage.output_tokens = *output;
    usage.cost_usd = *cost;
    return usage;
  });
}

}  // namespace yw::store
