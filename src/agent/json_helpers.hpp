// json_helpers.hpp: the JSON readings every agent mapping shares. Agents send loosely typed
// JSON, so a member of the wrong type counts as absent instead of failing the message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace yw::agent {

// Every text that a tool detail carries is cut to this many bytes.
inline constexpr std::size_t kToolTextLimit = 65536;

// `text` cut to kToolTextLimit bytes with the timeline's marker.
std::string cut_tool_text(std::string_view text);

// The member `key` of `value` when `value` is an object and the member is a string.
std::optional<std::string> json_str(const json::Value& value, std::string_view key);

// The member `key` of `value`, or null when it has none.
const json::Value& member_or_null(const json::Value& value, std::string_view key);

// `value` as JSON text indented by two spaces per level, cut to kToolTextLimit bytes;
// nothing for null.
std::optional<std::string> json_text(const json::Value& value);

// The value at an RFC 6901 pointer such as "/result/content"; nullptr when any step is
// missing. Array steps are decimal indexes.
const json::Value* json_pointer(const json::Value& value, std::string_view pointer);

}  // namespace yw::agent
