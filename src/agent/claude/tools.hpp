// tools.hpp: Claude Code's tool calls as timeline details. Claude Code names each tool
// and gives its input as JSON; the timeline shows a small typed summary instead, and the
// tool's output is attached to it when the result arrives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/todo_item.hpp"
#include "protocol/tool_call.hpp"

namespace yw::agent {

// `detail` with `output` (cut to kToolTextLimit) as its output: shell output, sub-agent
// result, MCP output or other output; an absent output clears it. The other kinds show no
// output and come back unchanged.
protocol::ToolDetail with_output(protocol::ToolDetail detail, std::optional<std::string_view> output);

namespace claude {

// The summary of a call of the tool `name` with `input`. Never fails.
protocol::ToolDetail tool_detail(std::string_view name, const json::Value& input);

// The text of a message or tool-result "content": a string as it is, or the text blocks of
// an array (an image block as "[image]") joined with "\n"; nothing when no piece remains.
std::optional<std::string> content_text(const json::Value& content);

// The list of a "TodoWrite" input; nothing when it has no "todos" array.
std::optional<std::vector<protocol::TodoItem>> todos(const json::Value& input);

}  // namespace claude
}  // namespace yw::agent
