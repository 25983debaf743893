/*
 * Gives the item kinds without a record of their own their JSON keys, and ties the nine
 * alternatives of ItemKind to their "type" texts. Reading and writing a kind use the same
 * VariantTable info, so both directions share one list of tags. TimelineItem's three functions
 * pass the whole record to the json layer, which handles the `kind` field through Kind<ItemKind>.
 */
#include "protocol/timeline_item.hpp"

namespace yw::json {

namespace it = protocol::item;

template <>
struct Describe<it::UserMessage> {
  static constexpr std::string_view name = "UserMessage";
  // This order is the key order of the stored text and the element order of the array form,
  // ["user_message", text, image_count, source]. An absent image_count reads as 0; an absent
  // source reads as none and is written as null.
  static constexpr auto fields = std::tuple{
      field("text", &it::UserMessage::text),
      field("image_count", &it::UserMessage::image_count, Default{}),
      field("source", &it::UserMessage::source),
  };
};
template <>
struct Describe<it::AssistantMessage> {
  static constexpr std::string_view name = "AssistantMessage";
  // `streaming` has no Default, so an absent key is an error although the member starts as false.
  static constexpr auto fields =
      std::tuple{field("text", &it::AssistantMessage::text), field("streaming", &it::AssistantMessage::streaming)};
};
template <>
struct Describe<it::Reasoning> {
  static constexpr std::string_view name = "Reasoning";
  static constexpr auto fields =
      std::tuple{field("text", &it::Reasoning::text), field("streaming", &it::Reasoning::streaming)};
};
template <>
struct Describe<it::Todo> {
  static constexpr std::string_view name = "Todo";
  static constexpr auto fields = std::tuple{field("items", &it::Todo::items)};
};
template <>
struct Describe<it::Error> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("message", &it::Error::message)};
};
template <>
struct Describe<it::Notice> {
  static constexpr std::string_view name = "Notice";
  static constexpr auto fields = std::tuple{
      field("level", &it::Notice::level),
      field("code", &it::Notice::code),
      field("text", &it::Notice::text),
  };
};
template <>
struct Describe<protocol::ItemKind> {
  static constexpr std::string_view name = "ItemKind";
  static constexpr std::string_view tag = "type";
  // Keep the order of the ItemKind variant: write picks the entry by v.index(), so index 7 must be
  // "error".
  static constexpr auto alternatives = std::tuple{
      alternative<it::UserMessage>("user_message", "UserMessage"),
      alternative<it::AssistantMessage>("assistant_message", "AssistantMessage"),
      alternative<it::Reasoning>("reasoning", "Reasoning"),
      alternative<protocol::ToolCall>("tool_call"),
      alternative<it::Todo>("todo", "Todo"),
      alternative<protocol::PermissionItem>("permission"),
      alternative<protocol::TurnSummary>("turn_ended"),
      alternative<it::Error>("error", "Error"),
      alternative<it::Notice>("notice", "Notice"),
  };
};

// The tag need not be the first key: {"message":"m","type":"error"} reads as an Error.
bool Kind<protocol::ItemKind>::read(Input& in, protocol::ItemKind& out) {
  return detail::read_tagged(in, &out, detail::VariantTable<protocol::ItemKind>::info);
}

void Kind<protocol::ItemKind>::write(Output& out, const protocol::ItemKind& v) {
  detail::write_tagged(out, &v, v.index(), detail::VariantTable<protocol::ItemKind>::info);
}

}  // namespace yw::json

namespace yw::protocol {

std::string TimelineItem::serialize() const { return json::to_text(*this); }

json::Value TimelineItem::to_value() const { return json::to_value(*this); }

Result<TimelineItem> TimelineItem::deserialize(std::string_view text) { return json::from_text<TimelineItem>(text); }

}  // namespace yw::protocol
