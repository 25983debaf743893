// queue_row.hpp: the one reader of agent_queue rows, shared by every listing of queued
// messages (an agent's own queue and the scan that fills an agent list).
#pragma once

#include "core/error.hpp"
#include "store/internal/sqlite.hpp"
#include "store/store.hpp"

namespace yw::store::internal {

// Columns 0 to 3: id, text, image_count (unsigned 32-bit), created_at.
Result<QueuedMessage> decode_queued_message_row(const Statement& row);

}  // namespace yw::store::internal
