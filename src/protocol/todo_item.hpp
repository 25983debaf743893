// todo_item.hpp: one step of an agent's to-do list. The agent reports its whole list at once,
// so a "todo" item holds the list as given: any length, equal texts, any mix of states.
#pragma once

#include <string>
#include <string_view>

#include "json/record.hpp"

namespace yw::protocol {

enum class TodoStatus { kPending, kInProgress, kCompleted };

struct TodoItem {
  std::string text{};
  TodoStatus status = TodoStatus::kPending;
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <>
struct Describe<protocol::TodoStatus> {
  static constexpr std::string_view name = "TodoStatus";
  static constexpr std::string_view texts[] = {"pending", "in_progress", "completed"};
};

template <>
struct Describe<protocol::TodoItem> {
  using T = protocol::TodoItem;
  static constexpr std::string_view name = "TodoItem";
  static constexpr auto fields = std::tuple{field("text", &T::text), field("status", &T::status)};
};

}  // namespace yw::json
