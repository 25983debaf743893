// cleanup.cpp: what start-up asks of the store and clears of the previous run, before any
// client is served.
#include "store/store.hpp"

#include "store/internal/state.hpp"
#include "store/internal/timeline_rows.hpp"

namespace yw::store {

using internal::Connection;

Result<bool> Store::has_agents_or_devices() const {
  return internal::locked(*this, {"check for agents or phones"}, [](Connection& connection) -> Result<bool> {
    auto found = connection.query_integer(
        "SELECT EXISTS(SELECT 1 FROM agents) OR EXISTS(SELECT 1 FROM devices)");
    if (!found) return std::unexpected(std::move(found.error()));
    return *found != 0;
  });
}

Result<std::uint64_t> Store::close_stale_agents() const {
  // First the open turns, while the agents still show which ones were running.
  if (auto turns = internal::close_interrupted_turns(*this); !turns)
    return std::unexpected(std::move(turns.error()));
  return internal::locked(*this, {"close stale agents"}, [](Connection& connection) -> Result<std::uint64_t> {
    // Each statement on its own: what ran before a failure stays done.
    if (auto reset = connection.exec(
            "UPDATE agents SET live_json = '{}' WHERE status IN ('closed', 'error')");
        !reset)
      return std::unexpected(std::move(reset.error()));
    // Nobody is left to deliver them to.
    if (auto dropped = connection.exec("DELETE FROM pending_decisions"); !dropped)
      return std::unexpected(std::move(dropped.error()));
    auto close = connection.statement(
        "UPDATE agents SET status = 'closed', live_json = '{}'\n"
        "                 WHERE status IN ('starting', 'idle', 'running', 'needs_input')");
    if (!close) return std::unexpected(std::move(close.error()));
    if (auto ran = (*close)->run(); !ran) return std::unexpected(std::move(ran.error()));
    return static_cast<std::uint64_t>(connection.changes());
  });
}

Result<void> Store::purge_expired_auth_sessions() const {
  return internal::locked(*this, {"purge expired login sessions"}, [this](Connection& connection) -> Result<void> {
    auto statement = connection.statement("DELETE FROM auth_sessions WHERE expires_at <= ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)->bind(1, internal::Access::state(*this).clock()).run();
  });
}

Result<void> Store::clear_pending_devices() const {
  return internal::locked(*this, {"clear pending pairings"},
                          [](Connection& connection) { return connection.exec("DELETE FROM pending_devices"); });
}

}  // namespace yw::store
