// queue_row.hpp: the one reader of agent_queue rows and the queries it reads, shared by every
// listing of queued messages (an agent's own queue and the scan that fills an agent list).
#pragma once

#include "core/error.hpp"
#include "store/internal/sqlite.hpp"
#include "store/store.hpp"

namespace yw::store::internal {

// Columns 0 to 3: id, text, image_count (unsigned 32-bit), created_at.
Result<QueuedMessage> decode_queued_message_row(const Statement& row);

// The readers of the queue, each in the queue's order as the index on (agent_id, created_at)
// gives it: a sort would copy every row, and one queued message may be megabytes long.
inline constexpr std::string_view kQueueOfAgent =
    "SELECT id, text, image_count, created_at FROM agent_queue WHERE agent_id = ?1"
    " ORDER BY created_at, rowid";
inline constexpr std::string_view kQueueOfAgentWithImages =
    "SELECT id, text, image_count, created_at, images_json, source FROM agent_queue"
    " WHERE agent_id = ?1 ORDER BY created_at, rowid";
// Every agent's queue, one agent after another.
inline constexpr std::string_view kQueueScan =
    "SELECT id, text, image_count, created_at, agent_id FROM agent_queue"
    " ORDER BY agent_id, created_at, rowid";

}  // namespace yw::store::internal
