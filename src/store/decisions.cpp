// decisions.cpp: the decision given to a permission request, kept until the agent actor has
// delivered it. Deleting is in queue.cpp.
#include "store/store.hpp"

#include "store/internal/state.hpp"

namespace yw::store {

Result<void> Store::save_pending_decision(std::string_view agent_id, std::string_view request_id,
                                          const protocol::PermissionDecision& decision) const {
  const std::string json = json::to_text(decision);
  return internal::locked(*this, {"save pending decision for agent", agent_id}, [&](internal::Connection& connection) -> Result<void> {
    auto statement = connection.statement(
        "INSERT INTO pending_decisions(agent_id, request_id, decision_json) VALUES (?1, ?2, ?3)\n"
        "ON CONFLICT(agent_id, request_id) DO UPDATE SET decision_json = excluded.decision_json");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)->bind_all(agent_id, request_id, json).run();
  });
}

}  // namespace yw::store
