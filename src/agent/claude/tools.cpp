#include "agent/claude/tools.hpp"

#include <utility>

#include "agent/json_helpers.hpp"
#include "agent/unified_diff.hpp"

namespace yw::agent {

namespace tool = protocol::tool;

// Only the four types tested here have a place for output; others come back unchanged. Passing no
// output overwrites, so a text set earlier is cleared.
protocol::ToolDetail with_output(protocol::ToolDetail detail, std::optional<std::string_view> output) {
  std::optional<std::string> cut;
  if (output) cut = cut_tool_text(*output);
  if (auto* shell = std::get_if<tool::Shell>(&detail)) {
    shell->output = std::move(cut);
  } else if (auto* sub = std::get_if<tool::SubAgent>(&detail)) {
    sub->result = std::move(cut);
  } else if (auto* mcp = std::get_if<tool::Mcp>(&detail)) {
    mcp->output = std::move(cut);
  } else if (auto* other = std::get_if<tool::Other>(&detail)) {
    other->output = std::move(cut);
  }
  return detail;
}

namespace claude {
namespace {

std::string input_text_or_empty(const json::Value& input, std::string_view key) {
  return json_str(input, key).value_or(std::string{});
}

// "file_path" wins when both are given; with neither the path is empty.
std::string input_path(const json::Value& input) {
  if (auto p = json_str(input, "file_path")) return *std::move(p);
  if (auto p = json_str(input, "notebook_path")) return *std::move(p);
  return {};
}

std::optional<std::string> cut_member(const json::Value& input, std::string_view key) {
  const std::string* s = input.find_string(key);
  if (!s) return std::nullopt;
  return cut_tool_text(*s);
}

// Each edit is diffed by itself and the diffs are joined by line breaks. Without an "edits" array
// there is no diff, while an empty array still gives a text.
std::optional<std::string> multi_edit_diff(const std::string& path, const json::Value& input) {
  const json::Value* edits = input.find("edits");
  if (!edits || !edits->is_array()) return std::nullopt;
  std::string joined;
  // A flag, because testing `joined` for emptiness would lose the line break after an empty first
  // diff.
  bool first = true;
  for (const json::Value& edit : *edits->if_array()) {
    if (!first) joined += '\n';
    first = false;
    joined += unified_diff(path, input_text_or_empty(edit, "old_string"), input_text_or_empty(edit, "new_string"));
  }
  // Cutting comes after joining, so the limit holds for the edits together and not for each one.
  return cut_tool_text(joined);
}

// mcp__<server>__<tool>: the tool is everything after the second separator.
tool::Mcp mcp_names(std::string_view name) {
  tool::Mcp mcp;
  const std::size_t first = name.find("__");
  if (first == std::string_view::npos) return mcp;
  // For "mcp__git__log__all" the rest is "git__log__all", which gives server "git" and tool
  // "log__all". "mcp__git" has no second separator and leaves the tool empty.
  std::string_view rest = name.substr(first + 2);
  const std::size_t second = rest.find("__");
  if (second == std::string_view::npos) {
    mcp.server = std::string(rest);
  } else {
    mcp.server = std::string(rest.substr(0, second));
    mcp.tool = std::string(rest.substr(second + 2));
  }
  return mcp;
}

}  // namespace

// Names are matched exactly, including case. A name that matches nothing keeps its whole input as
// JSON text, so no call is left without a detail.
protocol::ToolDetail tool_detail(std::string_view name, const json::Value& input) {
  if (name == "Bash") {
    return tool::Shell{.command = input_text_or_empty(input, "command"), .description = json_str(input, "description")};
  }
  if (name == "Read") return tool::Read{.path = input_path(input)};
  if (name == "Edit") {
    std::string path = input_path(input);
    // The diff needs `path`, so it is made before the path is moved into the result.
    std::string diff = unified_diff(path, input_text_or_empty(input, "old_string"), input_text_or_empty(input, "new_string"));
    return tool::Edit{.path = std::move(path), .diff = std::move(diff)};
  }
  if (name == "MultiEdit") {
    std::string path = input_path(input);
    auto diff = multi_edit_diff(path, input);
    return tool::Edit{.path = std::move(path), .diff = std::move(diff)};
  }
  if (name == "NotebookEdit") return tool::Edit{.path = input_path(input), .diff = cut_member(input, "new_source")};
  if (name == "Write") return tool::Write{.path = input_path(input), .preview = cut_member(input, "content")};
  if (name == "Grep") return tool::Search{.query = input_text_or_empty(input, "pattern"), .tool = "grep"};
  if (name == "Glob") return tool::Search{.query = input_text_or_empty(input, "pattern"), .tool = "glob"};
  if (name == "WebSearch") return tool::Search{.query = input_text_or_empty(input, "query"), .tool = "web"};
  if (name == "WebFetch") return tool::Fetch{.url = input_text_or_empty(input, "url")};
  if (name == "Task" || name == "Agent") {
    auto description = json_str(input, "description");
    // The prompt stands in only when there is no description.
    if (!description) description = json_str(input, "prompt");
    return tool::SubAgent{.description = description.value_or(std::string{})};
  }
  if (name == "ExitPlanMode") return tool::Plan{.text = input_text_or_empty(input, "plan")};
  if (name.starts_with("mcp__")) {
    tool::Mcp mcp = mcp_names(name);
    mcp.input = json_text(input);
    return mcp;
  }
  return tool::Other{.input = json_text(input)};
}

// A plain string is returned as it is, even when empty. From an array, a text block "a" followed
// by an image gives "a", a line break and "[image]"; other blocks are skipped.
std::optional<std::string> content_text(const json::Value& content) {
  if (const std::string* s = content.if_string()) return *s;
  const json::Array* blocks = content.if_array();
  if (!blocks) return std::nullopt;
  std::string joined;
  // Tells a list with one empty text, which gives an empty string, from a list with nothing
  // usable, which gives none.
  bool any = false;
  for (const json::Value& block : *blocks) {
    const std::string* type = block.find_string("type");
    if (!type) continue;
    std::string_view piece;
    if (*type == "text") {
      const std::string* text = block.find_string("text");
      if (!text) continue;
      piece = *text;
    } else if (*type == "image") {
      piece = "[image]";
    } else {
      continue;
    }
    if (any) joined += '\n';
    joined += piece;
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

// None means that there was no list; an empty list gives an empty vector, so a caller can tell a
// cleared list from a malformed input.
std::optional<std::vector<protocol::TodoItem>> todos(const json::Value& input) {
  const json::Value* list = input.find("todos");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<protocol::TodoItem> items;
  for (const json::Value& element : *list->if_array()) {
    protocol::TodoItem item{.text = input_text_or_empty(element, "content")};
    // A missing or unknown status leaves the item's default in place, and the item itself is kept
    // so that the list keeps its length and order.
    const std::string* status = element.find_string("status");
    if (status && *status == "in_progress") {
      item.status = protocol::TodoStatus::kInProgress;
    } else if (status && *status == "completed") {
      item.status = protocol::TodoStatus::kCompleted;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace claude
}  // namespace yw::agent
