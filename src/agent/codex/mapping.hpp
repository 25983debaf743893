// mapping.hpp: translations between the Codex app server's JSON and our own records:
// thread items as tool calls, the model list, MCP servers as configuration overrides, the
// sandbox of a turn, user-input questions and their answers, and image files for a prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp_server_spec.hpp"
#include "core/error.hpp"
#include "json/value.hpp"
#include "protocol/enums.hpp"
#include "protocol/model_info.hpp"
#include "protocol/permission_decision.hpp"
#include "protocol/permission_item.hpp"
#include "protocol/tool_call.hpp"

namespace yw::agent::codex {

// The params of our `initialize` request: the experimental API we use, and who we are.
json::Value initialize_params();

struct ItemToolCall {
  protocol::ToolDetail detail;
  protocol::ToolStatus status = protocol::ToolStatus::kCompleted;
  std::optional<std::string> error = std::nullopt;  // only an MCP call has one
  friend bool operator==(const ItemToolCall&, const ItemToolCall&) = default;
};

// A thread item as a tool call; nothing for items that are no tool use (messages, reasoning,
// unknown types). Never "running": the caller knows which items only started.
std::optional<ItemToolCall> tool_call_from_item(const json::Value& item);

// Entries of a "model/list" answer's "data", hidden ones left out.
std::vector<protocol::ModelInfo> collect_models(std::span<const json::Value> entries);
// The models of a whole "model/list" answer; none when it has no "data" array.
std::vector<protocol::ModelInfo> models_from_list(const json::Value& answer);

// "-c" "mcp_servers.<name>.command=<JSON string>" "-c" "mcp_servers.<name>.args=<JSON array>"
// for each server. The servers' environments are not passed.
std::vector<std::string> mcp_config_overrides(std::span<const McpServerSpec> servers);

// The "sandboxPolicy" of a turn in `mode`.
json::Value sandbox_policy(protocol::AccessMode mode);

// The questions of an "item/tool/requestUserInput" request.
std::vector<protocol::Question> questions(const json::Value& params);

// The per-user folder that prompt images are written to: the temporary folder joined with
// "yarro-wells-images-" and our user id, mode 0700. Another user's folder there is refused.
Result<std::filesystem::path> image_folder();

// Decodes one base64 image and writes it to a new file of image_folder() named by a random
// UUID and the media type's extension; returns the file's path. Nothing is written when the
// data is not base64 ("image is not valid base64").
Result<std::string> write_images(std::string_view media_type, std::string_view data_base64);

// The result for an "item/tool/requestUserInput" request: {"answers": {<question id>:
// {"answers": [...]}}}. A single answer that is not an option label is split into labels at
// ", " when it can be.
json::Value user_input_answers(const json::Value& params, const protocol::PermissionDecision& decision);

}  // namespace yw::agent::codex
