// queue.cpp: messages waiting for a busy agent, and the decisions waiting for delivery.
#include "store/store.hpp"

#include "store/internal/queue_row.hpp"
#include "store/internal/state.hpp"

namespace yw::store {

using internal::Connection;

namespace internal {

// Reads columns 0 to 3 of the row the statement stands on, so a query handed to this decoder must
// select id, text, image count and creation time first, in that order. The reader with images
// shares it and takes its own columns from index 4 on.
Result<QueuedMessage> decode_queued_message_row(const Statement& row) {
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto text = row.text(1);
  if (!text) return std::unexpected(std::move(text.error()));
  // A stored count must fit 32 unsigned bits: -1 or 4294967296 is an error here, not a wrapped
  // number.
  auto image_count = row.unsigned32(2);
  if (!image_count) return std::unexpected(std::move(image_count.error()));
  auto created_at = row.integer(3);
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  return QueuedMessage{.id = std::move(*id),
                       .text = std::move(*text),
                       .image_count = *image_count,
                       .created_at = *created_at};
}

}  // namespace internal

// The order comes from the query, and an agent with nothing queued gives an empty vector, not an
// error.
Result<std::vector<QueuedMessage>> Store::queued_messages(std::string_view agent_id) const {
  return internal::locked(*this, {"read queue of agent", agent_id}, [&](Connection& connection) -> Result<std::vector<QueuedMessage>> {
    auto statement = connection.statement(internal::kQueueOfAgent);
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, agent_id);
    std::vector<QueuedMessage> messages;
    for (;;) {
      // A step has three outcomes: an error, false once the rows have run out, or true with a row
      // to decode.
      auto row = (*statement)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return messages;
      // One unreadable row fails the listing: skipping it would hide a queued message.
      auto message = internal::decode_queued_message_row(**statement);
      if (!message) return std::unexpected(std::move(message.error()));
      messages.push_back(std::move(*message));
    }
  });
}

Result<bool> Store::delete_queued_message(std::string_view agent_id,
                                          std::string_view message_id) const {
  return internal::locked(*this, {"delete queued message of agent", agent_id}, [&](Connection& connection) -> Result<bool> {
    auto statement =
        connection.statement("DELETE FROM agent_queue WHERE agent_id = ?1 AND id = ?2");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto ran = (*statement)->bind_all(agent_id, message_id).run(); !ran)
      return std::unexpected(std::move(ran.error()));
    // No row changed means the message was no longer queued or belongs to another agent. The
    // caller gets false for that, not an error.
    return connection.changes() > 0;
  });
}

// All deletes share one transaction, so an error on a later id brings back the messages already
// deleted. An id that is not queued matches no row and does not count as a failure.
Result<void> Store::remove_queued_messages(std::string_view agent_id,
                                           std::span<const std::string> message_ids) const {
  return internal::locked(*this, {"remove queued messages of agent", agent_id}, [&](Connection& connection) {
    return internal::in_transaction(connection, [&]() -> Result<void> {
      auto statement =
          connection.statement("DELETE FROM agent_queue WHERE agent_id = ?1 AND id = ?2");
      if (!statement) return std::unexpected(std::move(statement.error()));
      for (const std::string& id : message_ids) {
        // One prepared statement serves the whole list, bound afresh for each id. Returning the
        // error from here is what makes the transaction roll back.
        if (auto ran = (*statement)->bind_all(agent_id, id).run(); !ran) return ran;
        (*statement)->clear();
      }
      return {};
    });
  });
}

// Succeeds even when no such decision is stored, and unlike delete_queued_message does not tell
// the caller which it was.
Result<void> Store::delete_pending_decision(std::string_view agent_id,
                                            std::string_view request_id) const {
  return internal::locked(*this, {"delete pending decision for agent", agent_id}, [&](Connection& connection) -> Result<void> {
    auto statement = connection.statement(
        "DELETE FROM pending_decisions WHERE agent_id = ?1 AND request_id = ?2");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)->bind_all(agent_id, request_id).run();
  });
}

}  // namespace yw::store
