/*
 * Translates between the agent's JSON and the program's own records; the functions keep no state
 * between calls and report absent data as nullopt instead of failing. A tool call enters through
 * tool_call, and later updates pass through tool_detail_from_update for the detail and
 * apply_tool_call_update for the output. All of these read fields through the same small helpers,
 * so the preference order among alternative keys is decided in one place. In the other direction,
 * auto_permission and choose_permission_option turn a mode or a decision into an answer, and
 * mcp_servers_json builds the server list for a new session.
 */
#include "agent/acp/mapping.hpp"

#include <utility>

#include "agent/json_helpers.hpp"
#include "agent/unified_diff.hpp"
#include "core/text.hpp"

namespace yw::agent::acp {

namespace tool = protocol::tool;
namespace decision = protocol::decision;

namespace {

// Stands in for an absent "rawInput", so raw_input can return a reference that outlives the call.
const json::Value kNull;

const json::Value& raw_input(const json::Value& call) {
  const json::Value* raw = call.find("rawInput");
  return raw ? *raw : kNull;
}

// An absent title and an empty one look the same to callers.
std::string title_of(const json::Value& call) { return json_str(call, "title").value_or(std::string{}); }

// The first element of "content" that is a diff item.
const json::Value* first_diff(const json::Value& call) {
  const json::Value* content = call.find("content");
  if (!content || !content->is_array()) return nullptr;
  for (const json::Value& element : *content->if_array()) {
    const std::string* type = element.find_string("type");
    if (type && *type == "diff") return &element;
  }
  return nullptr;
}

bool has_visible_text(std::string_view text) { return !text::trim(text).empty(); }

}  // namespace

// An array is joined with single spaces and its non-string elements are skipped, so ["ls",1,"-la"]
// gives "ls -la". No quoting is added, so an argument that contains a space looks like two. An
// empty array gives an empty string, not nullopt, and then the title fallback in tool_call is not
// used.
std::optional<std::string> command_text(const json::Value& raw) {
  if (!raw.is_object()) return std::nullopt;
  const json::Value* command = raw.find("command");
  // "cmd" counts only when "command" is absent, not when "command" has an unusable type.
  if (!command) command = raw.find("cmd");
  if (!command) return std::nullopt;
  if (const std::string* s = command->if_string()) return *s;
  if (const json::Array* words = command->if_array()) {
    std::string joined;
    bool first = true;
    for (const json::Value& w : *words) {
      const std::string* s = w.if_string();
      if (!s) continue;
      if (!first) joined += ' ';
      joined += *s;
      first = false;
    }
    return joined;
  }
  return std::nullopt;
}

// The first reported location wins over the raw input, and the path of a diff item is the last
// resort.
std::optional<std::string> tool_path(const json::Value& call) {
  if (const json::Value* p = json_pointer(call, "/locations/0/path"); p && p->is_string()) return *p->if_string();
  const json::Value& raw = raw_input(call);
  // The order is the priority: {"abs_path":"/a","file":"/b"} gives "/b".
  for (std::string_view key : {"path", "file_path", "filePath", "file", "abs_path"}) {
    if (auto p = json_str(raw, key)) return p;
  }
  if (const json::Value* diff = first_diff(call)) return json_str(*diff, "path");
  return std::nullopt;
}

// Only the first diff item is looked at, and without a path it yields nothing. The old text
// decides the kind of detail: with it the change is an Edit holding a unified diff, without it a
// Write holding a preview of the new text.
std::optional<protocol::ToolDetail> diff_detail(const json::Value& call) {
  const json::Value* diff = first_diff(call);
  if (!diff) return std::nullopt;
  auto path = json_str(*diff, "path");
  if (!path) return std::nullopt;
  const std::string new_text = json_str(*diff, "newText").value_or(std::string{});
  if (auto old_text = json_str(*diff, "oldText")) {
    // Built in its own statement because the path is moved from on the next line.
    std::string unified = unified_diff(*path, *old_text, new_text);
    return tool::Edit{.path = *std::move(path), .diff = std::move(unified)};
  }
  return tool::Write{.path = *std::move(path), .preview = cut_tool_text(new_text)};
}

// Kinds are matched exactly, and the title replaces whatever main field the call does not supply.
protocol::ToolDetail tool_call(std::string_view kind, const json::Value& call) {
  const json::Value& raw = raw_input(call);
  if (kind == "execute") {
    return tool::Shell{.command = command_text(raw).value_or(title_of(call)), .cwd = json_str(raw, "cwd")};
  }
  if (kind == "read") return tool::Read{.path = tool_path(call).value_or(title_of(call))};
  if (kind == "edit") {
    // May turn an "edit" call into a Write, when its diff has no old text.
    if (auto d = diff_detail(call)) return *std::move(d);
    return tool::Edit{.path = tool_path(call).value_or(title_of(call))};
  }
  if (kind == "fetch") return tool::Fetch{.url = json_str(raw, "url").value_or(title_of(call))};
  if (kind == "search") {
    auto query = json_str(raw, "query");
    if (!query) query = json_str(raw, "pattern");
    return tool::Search{.query = query.value_or(title_of(call)),
                        .tool = json_str(call, "name").value_or(std::string("search"))};
  }
  std::string title = title_of(call);
  if (!title.empty()) return tool::Other{.input = std::move(title)};
  return tool::Other{.input = json_text(raw)};
}

// The detail is taken by value, changed in place and returned. Without a diff, kinds other than
// Shell and Other come back unchanged.
protocol::ToolDetail tool_detail_from_update(protocol::ToolDetail detail, const json::Value& update) {
  if (auto d = diff_detail(update)) return *std::move(d);
  if (auto* shell = std::get_if<tool::Shell>(&detail)) {
    if (auto command = command_text(raw_input(update))) shell->command = *std::move(command);
    const json::Value* code = json_pointer(update, "/rawOutput/exitCode");
    // Looked up only when "exitCode" is absent; an "exitCode" of the wrong type still hides it and
    // leaves the former code in place.
    if (!code) code = json_pointer(update, "/rawOutput/exit_code");
    if (code) {
      // The casts keep the low 32 bits, so a code reported as the unsigned value 4294967295 is
      // stored as -1.
      if (auto whole = code->if_i64())
        shell->exit_code = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*whole)));
    }
  } else if (auto* other = std::get_if<tool::Other>(&detail)) {
    if (auto title = json_str(update, "title")) other->input = *std::move(title);
  }
  return detail;
}

// Gives nullopt when "content" is not an array, but an empty string when the array holds no
// readable text; apply_tool_call_update treats both as no output.
std::optional<std::string> content_texts(const json::Value& update) {
  const json::Value* content = update.find("content");
  if (!content || !content->is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const json::Value& element : *content->if_array()) {
    const std::string* type = element.find_string("type");
    if (!type || *type != "content") continue;
    const json::Value* block = element.find("content");
    if (!block) continue;
    auto text = content_block_text(*block);
    if (!text) continue;
    // The flag, not joined.empty(), decides on the separator, so an empty first text still counts:
    // "" and "b" give "\nb".
    if (any) joined += '\n';
    joined += *text;
    any = true;
  }
  return joined;
}

std::optional<std::string> apply_tool_call_update(const json::Value& update) {
  // Blank text does not count as output; otherwise a content item of spaces would hide a useful
  // "rawOutput".
  if (auto texts = content_texts(update); texts && has_visible_text(*texts)) return cut_tool_text(*texts);
  const json::Value* raw = update.find("rawOutput");
  if (!raw || raw->is_null()) return std::nullopt;
  if (const std::string* s = raw->if_string()) return cut_tool_text(*s);
  if (raw->is_object()) {
    // "output" is preferred to "stdout"; an object with neither is shown whole as JSON text below.
    if (auto out = json_str(*raw, "output")) return cut_tool_text(*out);
    if (auto out = json_str(*raw, "stdout")) return cut_tool_text(*out);
  }
  return json_text(*raw);
}

std::optional<std::string> content_block_text(const json::Value& block) {
  const std::string* type = block.find_string("type");
  if (!type) return std::nullopt;
  if (*type == "text") return json_str(block, "text");
  if (*type == "resource") {
    const json::Value* text = json_pointer(block, "/resource/text");
    if (text && text->is_string()) return *text->if_string();
    return std::nullopt;
  }
  if (*type == "resource_link") return json_str(block, "uri");
  return std::nullopt;
}

// The mode's numeric value is the column index, so the columns must follow the order of the
// AccessMode enumerators, and a new mode needs a new column in each row. For example "edit" in
// auto mode reads column 2 of its row and is allowed, while "move" in the same mode asks.
std::optional<protocol::PermissionDecision> auto_permission(protocol::AccessMode mode, std::string_view kind) {
  enum class Auto { kAllow, kDeny, kAsk };
  using protocol::AccessMode;
  // Columns: read_only, ask, auto, full.
  struct Row {
    std::string_view kinds[4];
    Auto by_mode[4];
  };
  static constexpr Row kRows[] = {
      {{"read", "search", "think", "fetch"}, {Auto::kAllow, Auto::kAllow, Auto::kAllow, Auto::kAllow}},
      {{"edit"}, {Auto::kDeny, Auto::kAsk, Auto::kAllow, Auto::kAllow}},
      {{"move", "delete"}, {Auto::kDeny, Auto::kAsk, Auto::kAsk, Auto::kAllow}},
  };
  static constexpr Auto kOtherKinds[4] = {Auto::kAsk, Auto::kAsk, Auto::kAsk, Auto::kAllow};
  const auto column = static_cast<std::size_t>(mode);
  // Kinds found in no row, such as "execute" or the differently cased "Read", keep this default.
  Auto choice = kOtherKinds[column];
  for (const Row& row : kRows) {
    for (std::string_view k : row.kinds) {
      // Rows with fewer than four kinds are padded with empty views; without the emptiness check
      // an empty kind would match that padding and take the answer of a listed kind.
      if (!k.empty() && k == kind) choice = row.by_mode[column];
    }
  }
  switch (choice) {
    case Auto::kAllow:
      return decision::Allow{.remember = false};
    case Auto::kDeny:
      return decision::Deny{};
    case Auto::kAsk:
      break;
  }
  return std::nullopt;
}

json::Value choose_permission_option(std::span<const AcpPermissionOption> options,
                                     const protocol::PermissionDecision& decision) {
  // These defaults also serve a decision that is neither Allow nor Deny, such as an Answer.
  std::string_view first = "allow_once", second = "allow_always";
  if (const auto* allow = std::get_if<decision::Allow>(&decision); allow && allow->remember) {
    first = "allow_always";
    second = "allow_once";
  } else if (std::holds_alternative<decision::Deny>(decision)) {
    first = "reject_once";
    second = "reject_always";
  }
  // The wanted kind is the outer loop, so an "allow_once" listed last still beats an
  // "allow_always" listed first. Among options of one kind the first listed wins.
  for (std::string_view wanted : {first, second}) {
    for (const AcpPermissionOption& option : options) {
      if (option.kind == wanted) return json::Object{{"optionId", option.option_id}, {"outcome", "selected"}};
    }
  }
  // Reached when neither kind is offered; a denial is never answered with an allowing option, nor
  // an approval with a rejecting one.
  return json::Object{{"outcome", "cancelled"}};
}

std::string rpc_error(std::string_view provider_id, const AcpRpcError& error) {
  // The message is searched in lower case, so "Not AUTHenticated" matches under a different code
  // too.
  if (error.code == -32000 || text::ascii_lowercase(error.message).find("auth") != std::string::npos) {
    return std::string(provider_id) +
           " needs you to sign in: run it once in a terminal on this computer, then try again (" + error.message +
           ")";
  }
  return error.message;
}

// Keeps the order of the servers. "args" and "env" are always written, as empty arrays when there
// is nothing to list.
std::vector<json::Value> mcp_servers_json(std::span<const McpServerSpec> servers) {
  std::vector<json::Value> out;
  out.reserve(servers.size());
  for (const McpServerSpec& server : servers) {
    json::Array env;  // sent on the program's standard input, never on a command line
    for (const auto& [name, value] : server.env) env.push_back(json::Object{{"name", name}, {"value", value}});
    out.emplace_back(json::Object{
        {"args", json::Array(server.args.begin(), server.args.end())},
        {"command", text::to_valid_utf8(server.command.native())},
        {"env", std::move(env)},
        {"name", server.name},
    });
  }
  return out;
}

}  // namespace yw::agent::acp
