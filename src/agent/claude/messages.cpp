/*
 * These functions translate between Claude Code's JSON or plain text and the program's own types,
 * and keep no state between calls. Two build what is sent: the user line and the MCP command-line
 * words. The others read what comes back, and do so leniently: a field that is missing or of the
 * wrong type is skipped or gets a default instead of failing the whole input.
 */
#include "agent/claude/messages.hpp"

#include <map>
#include <utility>

#include "agent/json_helpers.hpp"
#include "core/text.hpp"
#include "json/output.hpp"

namespace yw::agent::claude {

namespace tool = protocol::tool;

// Written straight to text, keys in the order a value tree gives them: a long message would
// otherwise be copied into the tree first and then held twice over while the text grows.
std::string user_message(std::string_view text, std::span<const protocol::ImageAttachment> images) {
  // This is an estimate to avoid regrowing the string, not a limit: 1,000 bytes of text without
  // images reserve 1000 + 125 + 256 = 1381. Text that needs more escaping than the margin allows
  // only costs a reallocation.
  std::size_t room = text.size() + text.size() / 8 + 256;
  for (const auto& image : images) room += image.data_base64.size() + image.media_type.size() + 96;
  std::string line;
  line.reserve(room);
  {
    json::Output out(line);  // the text is complete once the cursor is gone
    out.begin_object();
    out.key("message");
    out.begin_object();
    out.key("content");
    out.begin_array();
    for (const auto& image : images) {
      out.begin_object();
      out.key("source");
      out.begin_object();
      out.key("data");
      out.string(image.data_base64);
      out.key("media_type");
      out.string(image.media_type);
      out.key("type");
      out.string("base64");
      out.end_object();
      out.key("type");
      out.string("image");
      out.end_object();
    }
    // The text block is written even when `text` is empty, so the content array always has at
    // least one element.
    out.begin_object();
    out.key("text");
    out.string(text);
    out.key("type");
    out.string("text");
    out.end_object();
    out.end_array();
    out.key("role");
    out.string("user");
    out.end_object();
    out.key("parent_tool_use_id");
    out.null();
    out.key("session_id");
    out.string("");
    out.key("type");
    out.string("user");
    out.end_object();
  }
  return line;
}

std::vector<std::string> mcp_config(std::span<const McpServerSpec> servers) {
  if (servers.empty()) return {};
  json::Object entries;
  std::vector<std::string> allowed;
  for (const McpServerSpec& server : servers) {
    json::Array args(server.args.begin(), server.args.end());
    // When two servers share a name, the later one replaces the earlier entry.
    entries.insert_or_assign(server.name, json::Object{
                                              {"type", "stdio"},
                                              {"command", text::to_valid_utf8(server.command.native())},
                                              {"args", std::move(args)},
                                          });
    // The tool "click" of the server "computer" becomes "mcp__computer__click".
    for (const std::string& t : server.tools) allowed.push_back("mcp__" + server.name + "__" + t);
  }
  std::vector<std::string> words{"--mcp-config", json::to_text(json::Value(json::Object{{"mcpServers", std::move(entries)}}))};
  // Without tools the flag is left out entirely, rather than passed with an empty list.
  if (!allowed.empty()) {
    std::string joined;
    for (const std::string& t : allowed) {
      if (!joined.empty()) joined += ',';
      joined += t;
    }
    words.push_back("--allowedTools");
    words.push_back(std::move(joined));
  }
  return words;
}

std::vector<protocol::ModelInfo> collect_models(std::span<const json::Value> models) {
  std::vector<protocol::ModelInfo> out;
  for (const json::Value& entry : models) {
    auto id = json_str(entry, "value");
    // An entry without a text "value" has no id to select it by, so it is skipped.
    if (!id) continue;
    protocol::ModelInfo model;
    model.label = json_str(entry, "displayName").value_or(*id);
    if (const json::Value* levels = entry.find("supportedEffortLevels"); levels && levels->is_array()) {
      for (const json::Value& level : *levels->if_array())
        if (const std::string* s = level.if_string()) model.efforts.push_back(*s);
    }
    // The label and this comparison both read `*id`, so they must come before the next line moves
    // it away.
    model.is_default = *id == "default";
    model.id = *std::move(id);
    out.push_back(std::move(model));
  }
  return out;
}

std::vector<protocol::Question> questions(const json::Value& input) {
  std::vector<protocol::Question> out;
  const json::Value* list = input.find("questions");
  if (!list || !list->is_array()) return out;
  // Each element gives one question, even one that is not an object, so positions in the result
  // match those in the input.
  for (const json::Value& element : *list->if_array()) {
    protocol::Question q;
    q.question = json_str(element, "question").value_or(std::string{});
    q.header = json_str(element, "header");
    if (const json::Value* options = element.find("options"); options && options->is_array()) {
      for (const json::Value& option : *options->if_array()) {
        q.options.push_back(protocol::QuestionOption{.label = json_str(option, "label").value_or(std::string{}),
                                                     .description = json_str(option, "description")});
      }
    }
    // Only a real boolean counts; the text "true" leaves the default.
    if (const json::Value* multi = element.find("multiSelect"); multi && multi->is_bool())
      q.multi_select = *multi->if_bool();
    out.push_back(std::move(q));
  }
  return out;
}

std::string permission_title(std::string_view tool_name, const protocol::ToolDetail& detail) {
  // There is one overload per kind of detail and no catch-all, so a kind added to the variant does
  // not compile until it gets a title here. Kinds without a telling text of their own fall back to
  // the tool's name.
  struct Title {
    std::string_view tool_name;
    std::string operator()(const tool::Shell& d) const { return d.command; }
    std::string operator()(const tool::Read& d) const { return d.path; }
    std::string operator()(const tool::Edit& d) const { return d.path; }
    std::string operator()(const tool::Write& d) const { return d.path; }
    std::string operator()(const tool::Search& d) const { return d.query; }
    std::string operator()(const tool::Fetch& d) const { return d.url; }
    std::string operator()(const tool::Mcp& d) const { return d.server + " · " + d.tool; }
    std::string operator()(const tool::SubAgent&) const { return std::string(tool_name); }
    std::string operator()(const tool::Plan&) const { return std::string(tool_name); }
    std::string operator()(const tool::Other&) const { return std::string(tool_name); }
  };
  return std::visit(Title{tool_name}, detail);
}

std::string_view task_kind(std::string_view task_type) {
  if (task_type == "local_bash" || task_type == "local_command") return "shell";
  // The order of the rules decides overlaps: "monitor_workflow" is a "monitor" because this test
  // comes before the search for "workflow".
  if (task_type.size() >= 7 && task_type.starts_with("monitor")) return "monitor";
  if (task_type == "in_process_teammate" || task_type == "remote_agent" || task_type == "local_agent") return "agent";
  if (task_type.find("workflow") != std::string_view::npos) return "workflow";
  return "other";
}

std::optional<std::string> background_output_path(std::string_view text) {
  constexpr std::string_view kMarker = "Output is being written to: ";
  const std::size_t at = text.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMarker.size());
  // Each phrase starts the sentence that follows the path. The second search runs on the already
  // shortened text, so the earlier of the two phrases sets the end.
  for (std::string_view stop : {std::string_view(". You will"), std::string_view(". To check")}) {
    if (const std::size_t cut = rest.find(stop); cut != std::string_view::npos) rest = rest.substr(0, cut);
  }
  // This tests everything after the marker, not the first line alone: a marker followed directly
  // by a line break gives an empty path, not nullopt.
  if (rest.empty()) return std::nullopt;
  std::string_view line = rest.substr(0, rest.find('\n'));
  // The carriage return and outer white space go first so that the closing dots are at the end:
  // "/x/out...\r" becomes "/x/out".
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  while (line.ends_with('.')) line.remove_suffix(1);
  return std::string(line);
}

namespace {

// The first white-space-separated word of `text`.
std::string_view first_word(std::string_view text) {
  // `begin` starts at the end of the text, so text with nothing but white space gives an empty
  // word.
  std::size_t pos = 0, begin = text.size();
  while (pos < text.size()) {
    // Decoding moves `pos` past the character, so its start is saved first. Bytes that do not
    // decode count as part of a word, in both loops.
    const std::size_t at = pos;
    auto cp = text::decode_next(text, pos);
    if (!cp || !text::is_whitespace(*cp)) {
      begin = at;
      break;
    }
  }
  pos = begin;
  std::size_t end = text.size();
  while (pos < text.size()) {
    const std::size_t at = pos;
    auto cp = text::decode_next(text, pos);
    if (cp && text::is_whitespace(*cp)) {
      end = at;
      break;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string outdated_cli_message(std::string_view error) {
  if (error.find("or newer is required") == std::string_view::npos) return std::string(error);
  constexpr std::string_view kVersion = "version ";
  // A "version " may be followed by an ordinary word, so the search goes on until a digit follows.
  // In "version beta then version   3.0" the first match is passed over and "3.0" is taken.
  for (std::size_t at = error.find(kVersion); at != std::string_view::npos; at = error.find(kVersion, at + 1)) {
    const std::string_view word = first_word(error.substr(at + kVersion.size()));
    if (!word.empty() && word.front() >= '0' && word.front() <= '9') {
      return "Bu model Claude Code " + std::string(word) +
             " veya üstünü istiyor. Bilgisayarda `claude update` çalıştır.";
    }
  }
  // The error asks for a newer program but names no version number, so the advice does without
  // one.
  return "Claude Code bu model için eski. Bilgisayarda `claude update` çalıştır.";
}

}  // namespace yw::agent::claude
