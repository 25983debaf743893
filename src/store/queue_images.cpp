// queue_images.cpp: queuing a message with its images, and reading the queue back with them
// when it is sent. The listing without images is in queue.cpp.
#include "store/store.hpp"

#include "store/internal/queue_row.hpp"
#include "store/internal/state.hpp"

namespace yw::store {

using internal::Connection;

// A second message with the same agent and id is ignored and the first stays as it was. That also
// returns success, so the caller cannot tell the two cases apart. The image count is stored as the
// message gives it and is not checked against the number of images.
Result<void> Store::enqueue_message(std::string_view agent_id, const QueuedMessage& message,
                                    std::span<const protocol::ImageAttachment> images,
                                    std::optional<std::string_view> source) const {
  // Encoded before the lock is taken, so large images do not keep other users of the store
  // waiting.
  std::string images_json = json::to_text(std::vector(images.begin(), images.end()));
  return internal::locked(*this, {"queue message for agent", agent_id}, [&](Connection& connection) -> Result<void> {
    auto statement = connection.statement(
        "INSERT OR IGNORE INTO agent_queue(agent_id, id, text, images_json, image_count, source,"
        " created_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)
        ->bind_all(agent_id, message.id, internal::KeptText{message.text.view()}, images_json, message.image_count, source,
                   message.created_at)
        .run();
  });
}

// Works in two passes: rows are copied out under the lock, then their images are parsed after it
// is released.
Result<std::vector<QueuedMessageRow>> Store::queued_messages_with_images(
    std::string_view agent_id) const {
  // Holds one row with its images still as JSON text, which is what lets the parsing wait.
  struct Raw {
    QueuedMessage message;
    std::string images_json;
    std::optional<std::string> source;
  };
  auto raw = internal::locked(*this, {"read queue of agent", agent_id}, [&](Connection& connection) -> Result<std::vector<Raw>> {
    auto statement = connection.statement(internal::kQueueOfAgentWithImages);
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, agent_id);
    std::vector<Raw> rows;
    for (;;) {
      auto row = (*statement)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto message = internal::decode_queued_message_row(**statement);
      if (!message) return std::unexpected(std::move(message.error()));
      // A column that cannot be read as text fails the whole listing. Only text that was read but
      // does not parse falls back to no images.
      auto images = (*statement)->text(4);
      if (!images) return std::unexpected(std::move(images.error()));
      auto source = (*statement)->optional_text(5);
      if (!source) return std::unexpected(std::move(source.error()));
      rows.push_back({std::move(*message), std::move(*images), std::move(*source)});
    }
    return rows;
  });
  if (!raw) return std::unexpected(std::move(raw.error()));

  // Decoded outside the lock: images are large. Images that do not read must not hold back
  // the message's text, so they become none.
  std::vector<QueuedMessageRow> out;
  // The stored image count is left alone, so a message can say 2 while its image list is empty.
  out.reserve(raw->size());
  for (Raw& row : *raw) {
    auto images = json::from_text<std::vector<protocol::ImageAttachment>>(row.images_json);
    out.push_back({.message = std::move(row.message),
                   .images = images ? std::move(*images) : std::vector<protocol::ImageAttachment>{},
                   .source = std::move(row.source)});
  }
  return out;
}

}  // namespace yw::store
