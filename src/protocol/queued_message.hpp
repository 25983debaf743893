// queued_message.hpp: a message waiting in an agent's queue, as clients see it.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.hpp"

namespace yw::protocol {

struct QueuedMessage {
  std::string id{};
  std::string text{};
  std::uint32_t image_count = 0;
  std::int64_t created_at = 0;  // Unix ms
  friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::QueuedMessage> {
  using T = protocol::QueuedMessage;
  static constexpr std::string_view name = "QueuedMessage";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("text", &T::text),
      field("image_count", &T::image_count),
      field("created_at", &T::created_at),
  };
};
