// timeline_item.hpp: one entry of an agent's timeline. The store keeps each item as the compact
// text written here and searches that text for `"type":"<kind>"` and for quoted paths, so
// every writer of a stored item must produce exactly this form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "json/record.hpp"
#include "protocol/permission_item.hpp"
#include "protocol/share_mark.hpp"
#include "protocol/todo_item.hpp"
#include "protocol/tool_call.hpp"
#include "protocol/turn_summary.hpp"

namespace yw::protocol {

enum class NoticeLevel { kInfo, kWarning };

// The kinds with keys of their own; tool calls, permission requests and turn ends are records
// of their own files.
namespace item {

struct UserMessage {
  std::string text{};
  std::uint32_t image_count = 0;        // the images themselves are not kept in the item
  std::optional<std::string> source{};  // "job:<id>" for a message a routine sent
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
// `streaming` is true while the text may still grow.
struct AssistantMessage {
  std::string text{};
  bool streaming = false;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};
struct Reasoning {
  std::string text{};
  bool streaming = false;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
struct Todo {
  std::vector<TodoItem> items{};  // the agent's whole list, in its order
  friend bool operator==(const Todo&, const Todo&) = default;
};
struct Error {
  std::string message{};
  friend bool operator==(const Error&, const Error&) = default;
};
struct Notice {
  NoticeLevel level = NoticeLevel::kInfo;
  // A snake_case word ("compacted", "api_retry", ...) that clients match whatever the language.
  std::optional<std::string> code{};
  std::string text{};
  friend bool operator==(const Notice&, const Notice&) = default;
};

}  // namespace item

// Tagged by "type", in this order: "user_message", "assistant_message", "reasoning",
// "tool_call", "todo", "permission", "turn_ended", "error", "notice".
using ItemKind = std::variant<item::UserMessage, item::AssistantMessage, item::Reasoning, ToolCall, item::Todo,
                              PermissionItem, TurnSummary, item::Error, item::Notice>;

struct TimelineItem {
  std::string id{};  // unique within the agent's timeline
  std::string agent_id{};
  std::uint64_t seq = 0;  // the agent's change counter: every write of the item takes a new one
  std::uint64_t pos = 0;  // the item's place, fixed at its first write
  std::optional<std::string> turn_id{};
  std::int64_t created_at = 0;  // Unix ms
  std::int64_t updated_at = 0;
  ItemKind kind{};
  std::optional<ShareMark> share{};

  // The compact text that the store keeps and events carry.
  std::string serialize() const;
  // The same object as a value tree, for replies: its keys come out sorted.
  json::Value to_value() const;
  // One item from the whole text; messages end with the line and column.
  static Result<TimelineItem> deserialize(std::string_view text);

  friend bool operator==(const TimelineItem&, const TimelineItem&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <>
struct Describe<protocol::NoticeLevel> {
  static constexpr std::string_view name = "NoticeLevel";
  static constexpr std::string_view texts[] = {"info", "warning"};
};

// The nine kinds are instantiated once, in timeline_item.cpp.
template <>
struct Kind<protocol::ItemKind> {
  static bool read(Input& in, protocol::ItemKind& out);
  static void write(Output& out, const protocol::ItemKind& v);
};

template <>
struct Describe<protocol::TimelineItem> {
  using T = protocol::TimelineItem;
  static constexpr std::string_view name = "TimelineItem";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("agent_id", &T::agent_id),
      field("seq", &T::seq),
      field("pos", &T::pos, Default{}),
      field("turn_id", &T::turn_id),
      field("created_at", &T::created_at),
      field("updated_at", &T::updated_at),
      field("kind", &T::kind),
      field("share", &T::share, Default{}, OmitWhenNone{}),
  };
};

}  // namespace yw::json
