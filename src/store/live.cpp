// live.cpp: the start and activity tokens of live activities, and the on/off switch that
// drops the tokens it no longer allows.
#include "store/live.hpp"

#include <algorithm>

#include "store/internal/rows.hpp"
#include "store/internal/state.hpp"
#include "store/store.hpp"

namespace yw::store {
namespace {

using internal::Columns;
using internal::Connection;
using internal::Statement;

// Drops the count of changed rows and keeps only the error. A statement that matches no row is
// therefore a success, which is what makes the deletes here repeatable.
Result<void> done(Result<std::int64_t> changes) {
  if (!changes) return std::unexpected(std::move(changes.error()));
  return {};
}

// Takes the connection instead of locking by itself, because its callers already hold the lock,
// and one of them is inside a transaction.
Result<void> delete_device_activities(Connection& connection, std::string_view device_id) {
  return done(
      internal::execute(connection, "DELETE FROM live_activity WHERE device_id = ?1", device_id));
}

Result<void> delete_device_start(Connection& connection, std::string_view device_id) {
  return done(
      internal::execute(connection, "DELETE FROM live_start WHERE device_id = ?1", device_id));
}

}  // namespace

// A phone has one start token: saving again replaces the token and its time in the same row. The
// time is read from the store's own clock, which tests can replace.
Result<void> Store::upsert_live_start(std::string_view device_id, std::string_view token) const {
  return internal::locked(*this, {"save live start token of phone", device_id}, [&](Connection& connection) {
    std::int64_t now = internal::Access::state(*this).clock();
    return done(internal::execute(
        connection,
        "INSERT INTO live_start(device_id, token, updated_at) VALUES (?1, ?2, ?3)\n"
        "             ON CONFLICT(device_id) DO UPDATE SET token = excluded.token, updated_at = "
        "excluded.updated_at",
        device_id, token, now));
  });
}

// The count is a subquery for each start token, so a phone that shows nothing still appears, with
// 0. Activities of a phone without a start token are not reported. The rows are collected under
// the lock, and the map is built from them afterwards.
Result<std::unordered_map<std::string, LiveStart>> Store::live_starts() const {
  auto rows = internal::locked(*this, {"read live start tokens"}, [&](Connection& connection) {
    return internal::query_all(
        connection,
        "SELECT s.device_id, s.token, (SELECT COUNT(*) FROM live_activity a WHERE a.device_id = "
        "s.device_id)\n"
        "             FROM live_start s",
        [](const Statement& row) {
          Columns c(row);
          std::pair<std::string, LiveStart> entry{
              c.text(0), LiveStart{.token = c.text(1), .activities = c.integer(2)}};
          return c.finish(std::move(entry));
        });
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<std::string, LiveStart> starts;
  // The upsert's conflict clause needs device_id to be unique in live_start, so no entry
  // overwrites another here.
  for (auto& [device_id, start] : *rows) starts.insert_or_assign(device_id, std::move(start));
  return starts;
}

// The key is the pair of phone and agent. A new token for the same pair replaces the old one,
// while the phone's other agents keep theirs.
Result<void> Store::upsert_live_activity(std::string_view device_id, std::string_view agent_id,
                                         std::string_view token) const {
  return internal::locked(*this, {"save live activity for agent", agent_id}, [&](Connection& connection) {
    std::int64_t now = internal::Access::state(*this).clock();
    return done(internal::execute(
        connection,
        "INSERT INTO live_activity(device_id, agent_id, token, updated_at) VALUES (?1, ?2, ?3, "
        "?4)\n"
        "             ON CONFLICT(device_id, agent_id) DO UPDATE SET token = excluded.token, "
        "updated_at = excluded.updated_at",
        device_id, agent_id, token, now));
  });
}

// The rows come in no promised order, so a caller that needs one must sort. An agent shown on no
// phone gives an empty list, not an error.
Result<std::vector<LiveActivity>> Store::live_activities_for_agent(
    std::string_view agent_id) const {
  return internal::locked(*this, {"read live activities for agent", agent_id}, [&](Connection& connection) {
    return internal::query_all(
        connection, "SELECT device_id, token FROM live_activity WHERE agent_id = ?1",
        [](const Statement& row) {
          Columns c(row);
          LiveActivity activity{.device_id = c.text(0), .token = c.text(1)};
          return c.finish(std::move(activity));
        },
        agent_id);
  });
}

// Removes one pair only. The phone's start token stays, even when this was its last activity.
Result<void> Store::delete_live_activity(std::string_view device_id,
                                         std::string_view agent_id) const {
  return internal::locked(*this, {"delete live activity for agent", agent_id}, [&](Connection& connection) {
    return done(internal::execute(
        connection, "DELETE FROM live_activity WHERE device_id = ?1 AND agent_id = ?2", device_id,
        agent_id));
  });
}

Result<void> Store::clear_live_for_device(std::string_view device_id) const {
  // One hold of the lock, no transaction: a failed second delete leaves the first done.
  return internal::locked(*this, {"clear live activities of phone", device_id}, [&](Connection& connection) -> Result<void> {
    if (auto deleted = delete_device_activities(connection, device_id); !deleted) return deleted;
    return delete_device_start(connection, device_id);
  });
}

// The two options work separately. With enabled empty and a list of a1, a phone showing a1 and a2
// loses a2 and its stored setting is left alone. With enabled true and no list, only the setting
// is written.
Result<void> Store::set_live_enabled(
    std::string_view device_id, std::optional<bool> enabled,
    std::optional<std::span<const std::string>> active_agents) const {
  return internal::locked(*this, {"set live activities of phone", device_id}, [&](Connection& connection) {
    // An error returned from this lambda undoes the setting and the deletes together, so the
    // stored switch cannot say off while tokens remain from a delete that failed.
    return internal::in_transaction(connection, [&]() -> Result<void> {
      if (enabled) {
        // Each phone has its own key, so switching phone p on stores "true" under
        // "live.enabled:p". Replacing covers both the first write and later ones.
        auto written = done(internal::execute(
            connection, "INSERT OR REPLACE INTO settings(key, value) VALUES (?1, ?2)",
            "live.enabled:" + std::string(device_id), *enabled ? "true" : "false"));
        if (!written) return written;
      }
      // True only when a value is present and it is false. Testing !enabled instead would take
      // "leave the setting as it is" for "off" and drop the tokens. Off also ends the work here,
      // so a list of active agents is ignored.
      if (enabled == false) {
        if (auto deleted = delete_device_activities(connection, device_id); !deleted)
          return deleted;
        return delete_device_start(connection, device_id);
      }
      // No list and an empty list differ: without one nothing is pruned, while with an empty one
      // no agent is found below and every activity of the phone is deleted.
      if (!active_agents) return {};
      // The ids are read in full before any row is deleted, so the table does not change under a
      // running SELECT.
      auto shown = internal::query_all(
          connection, "SELECT agent_id FROM live_activity WHERE device_id = ?1",
          [](const Statement& row) { return row.text(0); }, device_id);
      if (!shown) return std::unexpected(std::move(shown.error()));
      for (const std::string& agent_id : *shown) {
        // The loop runs over what the phone shows, not over the list, so an agent that is listed
        // but not shown adds nothing.
        if (std::ranges::find(*active_agents, agent_id) != active_agents->end()) continue;
        auto deleted = done(internal::execute(
            connection, "DELETE FROM live_activity WHERE device_id = ?1 AND agent_id = ?2",
            device_id, agent_id));
        if (!deleted) return deleted;
      }
      return {};
    });
  });
}

}  // namespace yw::store
