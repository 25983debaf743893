// messages.hpp: the pieces of Claude Code's stream-JSON protocol that need no session:
// the user message line, the MCP command-line words, the model list, questions, permission
// titles, background-task kinds and output files, and the advice for an outdated program.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp_server_spec.hpp"
#include "json/value.hpp"
#include "protocol/image_attachment.hpp"
#include "protocol/model_info.hpp"
#include "protocol/permission_item.hpp"
#include "protocol/tool_call.hpp"

namespace yw::agent::claude {

// One "user" line (without its line break): the images in order, then the text block.
std::string user_message(std::string_view text, std::span<const protocol::ImageAttachment> images);

// "--mcp-config" and its JSON, then "--allowedTools" and the servers' tools when any;
// nothing without servers. A command path that is not UTF-8 is written with U+FFFD.
std::vector<std::string> mcp_config(std::span<const McpServerSpec> servers);

// The "models" array of the initialize answer.
std::vector<protocol::ModelInfo> collect_models(std::span<const json::Value> models);

// The questions of an "AskUserQuestion" input.
std::vector<protocol::Question> questions(const json::Value& input);

// The short title of a permission request for `tool_name` with `detail`.
std::string permission_title(std::string_view tool_name, const protocol::ToolDetail& detail);

// "shell", "monitor", "agent", "workflow" or "other".
std::string_view task_kind(std::string_view task_type);

// The file named after the last "Output is being written to: " in a tool result.
std::optional<std::string> background_output_path(std::string_view text);

// An error about a too old Claude Code as advice to update it; other texts unchanged.
std::string outdated_cli_message(std::string_view error);

}  // namespace yw::agent::claude
