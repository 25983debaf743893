/*
 * Translates between the JSON of the Codex app server and the program's own records, and stores
 * prompt images on disk. The JSON functions keep no state and read leniently: a missing or
 * mistyped member becomes an unset optional, a default or a skipped entry, not an error. The image
 * functions touch the file system and report failure through Result; write_images has image_folder
 * check the per-user folder again on each call. For user input, questions reads what Codex asks,
 * and user_input_answers later pairs the replies with those questions by their text and files them
 * under the question ids.
 */
#include "agent/codex/mapping.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "agent/claude/messages.hpp"
#include "agent/claude/tools.hpp"
#include "agent/json_helpers.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "core/version.hpp"
#include "json/output.hpp"

namespace yw::agent::codex {

namespace tool = protocol::tool;
using protocol::ToolStatus;

json::Value initialize_params() {
  return json::Object{
      {"capabilities", json::Object{{"experimentalApi", true}}},
      {"clientInfo", json::Object{{"name", "yarro_wells"}, {"title", "yarro-wells"}, {"version", kProgramVersion}}}};
}

namespace {

std::string item_text_or_empty(const json::Value& v, std::string_view key) {
  return json_str(v, key).value_or(std::string{});
}

// An absent member gives nothing. The tests expect the same for an explicit null, as in an MCP
// call with "arguments":null.
std::optional<std::string> pretty_member(const json::Value& item, std::string_view key) {
  const json::Value* v = item.find(key);
  if (!v) return std::nullopt;
  return json_text(*v);
}

// Fractions and numbers beyond the signed 64-bit range leave the code unset: 1.5 and
// 18446744073709551615 both give nothing.
std::optional<std::int32_t> exit_code(const json::Value& item, std::string_view key) {
  const json::Value* v = item.find(key);
  if (!v) return std::nullopt;
  auto whole = v->if_i64();
  if (!whole) return std::nullopt;
  // Keeps the low 32 bits instead of rejecting wide values: 4294967297 is 2^32 + 1 and becomes 1,
  // while -2 stays -2.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*whole)));
}

// Only two words change the outcome. Everything else, including a missing status and "inProgress",
// counts as completed.
ToolStatus status_of(const json::Value& item) {
  const std::string* s = item.find_string("status");
  if (s && *s == "failed") return ToolStatus::kFailed;
  if (s && *s == "declined") return ToolStatus::kCanceled;
  return ToolStatus::kCompleted;
}

}  // namespace

// Each branch returns at once, and a type that no branch knows reaches the last return. A value
// that is no object has no "type" and ends at the first one. Branches that set no .status get the
// struct's default, kCompleted, whatever the item says.
std::optional<ItemToolCall> tool_call_from_item(const json::Value& item) {
  const std::string* type_text = item.find_string("type");
  if (!type_text) return std::nullopt;
  const std::string_view type = *type_text;
  if (type == "commandExecution") {
    std::optional<std::string> output;
    // An empty output still sets the field, unlike an empty diff below, so "printed nothing" and
    // "not reported" stay distinct.
    if (const std::string* s = item.find_string("aggregatedOutput")) output = cut_tool_text(*s);
    return ItemToolCall{.detail = tool::Shell{.command = item_text_or_empty(item, "command"),
                                              .cwd = json_str(item, "cwd"),
                                              .output = std::move(output),
                                              .exit_code = exit_code(item, "exitCode")},
                        .status = status_of(item)};
  }
  if (type == "fileChange") {
    // Only the first change is shown: with changes to a.c and b, the call names a.c alone. An
    // empty list, or a first entry without a path, gives no tool call at all.
    const json::Value* first = json_pointer(item, "/changes/0");
    const std::string* path = first ? first->find_string("path") : nullptr;
    if (!path) return std::nullopt;
    std::optional<std::string> diff;
    // A non-null path implies that first is non-null too, so it needs no second test.
    if (const std::string* d = first->find_string("diff"); d && !d->empty()) diff = cut_tool_text(*d);
    return ItemToolCall{.detail = tool::Edit{.path = *path, .diff = std::move(diff)}, .status = status_of(item)};
  }
  if (type == "mcpToolCall") {
    std::optional<std::string> output;
    if (const json::Value* content = json_pointer(item, "/result/content")) {
      if (auto text = claude::content_text(*content)) output = cut_tool_text(*text);
    }
    std::optional<std::string> error;
    if (const json::Value* message = json_pointer(item, "/error/message"); message && message->is_string())
      error = *message->if_string();
    // An error message outranks the status word: an item marked "completed" with the message
    // "boom" is reported as failed. Without a message, status_of decides.
    const ToolStatus status = error ? ToolStatus::kFailed : status_of(item);
    return ItemToolCall{.detail = tool::Mcp{.server = item_text_or_empty(item, "server"),
                                            .tool = item_text_or_empty(item, "tool"),
                                            .input = pretty_member(item, "arguments"),
                                            .output = std::move(output)},
                        .status = status,
                        .error = std::move(error)};
  }
  // The item's own status is not read, so a search marked "failed" is still shown as completed.
  if (type == "webSearch") return ItemToolCall{.detail = tool::Search{.query = item_text_or_empty(item, "query"), .tool = "web"}};
  if (type == "plan") return ItemToolCall{.detail = tool::Plan{.text = item_text_or_empty(item, "text")}};
  if (type == "collabAgentToolCall" || type == "subAgentActivity") {
    auto description = json_str(item, "prompt");
    // The agent's path stands in for a missing prompt; when both are missing the description is
    // empty.
    if (!description) description = json_str(item, "agentPath");
    return ItemToolCall{.detail = tool::SubAgent{.description = description.value_or(std::string{})}};
  }
  if (type == "dynamicToolCall") {
    return ItemToolCall{.detail = tool::Other{.input = pretty_member(item, "arguments")}, .status = status_of(item)};
  }
  // These types have no detail of their own, so the whole item is shown as the input.
  static constexpr std::string_view kShownWhole[] = {"imageView",         "imageGeneration",  "sleep",
                                                     "enteredReviewMode", "exitedReviewMode", "functionCallOutput"};
  if (std::find(std::begin(kShownWhole), std::end(kShownWhole), type) != std::end(kShownWhole))
    return ItemToolCall{.detail = tool::Other{.input = json_text(item)}};
  return std::nullopt;
}

// Each entry is judged alone, so a malformed one is skipped without costing the others. Order and
// duplicates stay as received.
std::vector<protocol::ModelInfo> collect_models(std::span<const json::Value> entries) {
  std::vector<protocol::ModelInfo> out;
  for (const json::Value& entry : entries) {
    if (!entry.is_object()) continue;
    // Only a boolean true hides an entry; with the text "yes" it stays visible.
    if (const json::Value* hidden = entry.find("hidden"); hidden && hidden->if_bool() && *hidden->if_bool()) continue;
    // "model" goes before "id": an entry with "gpt-5" and "x" gets the id gpt-5. With neither,
    // there is nothing to identify the model by, and the entry is dropped.
    auto id = json_str(entry, "model");
    if (!id) id = json_str(entry, "id");
    if (!id) continue;
    protocol::ModelInfo model;
    // Uses *id as the fallback label, so it has to run before id is moved into the record below.
    model.label = json_str(entry, "displayName").value_or(*id);
    if (const json::Value* efforts = entry.find("supportedReasoningEfforts"); efforts && efforts->is_array()) {
      // Elements that hold no "reasoningEffort" string are passed over, among them a bare "high"
      // outside an object.
      for (const json::Value& e : *efforts->if_array())
        if (const std::string* s = e.find_string("reasoningEffort")) model.efforts.push_back(*s);
    }
    model.default_effort = json_str(entry, "defaultReasoningEffort");
    if (const json::Value* d = entry.find("isDefault"); d && d->is_bool()) model.is_default = *d->if_bool();
    model.id = *std::move(id);
    out.push_back(std::move(model));
  }
  return out;
}

std::vector<protocol::ModelInfo> models_from_list(const json::Value& answer) {
  const json::Value* data = answer.find("data");
  if (!data || !data->is_array()) return {};
  return collect_models(*data->if_array());
}

// Each setting takes two argument words, "-c" and key=value. The value is written as JSON so that
// quotes and backslashes survive: the path /bin/"q" is passed as "/bin/\"q\"".
std::vector<std::string> mcp_config_overrides(std::span<const McpServerSpec> servers) {
  std::vector<std::string> words;
  for (const McpServerSpec& server : servers) {
    std::string command = "mcp_servers." + server.name + ".command=";
    // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, hence the
    // conversion.
    json::append_quoted(command, text::to_valid_utf8(server.command.native()));
    json::Array args(server.args.begin(), server.args.end());
    words.push_back("-c");
    words.push_back(std::move(command));
    words.push_back("-c");
    words.push_back("mcp_servers." + server.name + ".args=" + json::to_text(json::Value(std::move(args))));
    if (!server.env.empty()) {
      // Codex hands its servers only the variables named here, from its own environment.
      json::Array names;
      for (const auto& [name, value] : server.env) names.push_back(name);
      words.push_back("-c");
      words.push_back("mcp_servers." + server.name + ".env_vars=" + json::to_text(json::Value(std::move(names))));
    }
  }
  return words;
}

// Ask and auto differ only in network access. CodexSession::send puts this beside approval_policy
// for the same mode, so a change to one calls for a look at the other.
json::Value sandbox_policy(protocol::AccessMode mode) {
  switch (mode) {
    case protocol::AccessMode::kReadOnly:
      return json::Object{{"type", "readOnly"}};
    case protocol::AccessMode::kAsk:
      return json::Object{{"type", "workspaceWrite"}};
    case protocol::AccessMode::kAuto:
      return json::Object{{"type", "workspaceWrite"}, {"networkAccess", true}};
    case protocol::AccessMode::kFull:
      break;
  }
  return json::Object{{"type", "dangerFullAccess"}};
}

// Reuses the Claude reader, then clears multi_select, so "multiSelect":true in the params has no
// effect.
std::vector<protocol::Question> questions(const json::Value& params) {
  std::vector<protocol::Question> out = claude::questions(params);
  for (auto& q : out) q.multi_select = false;
  return out;
}

Result<std::filesystem::path> image_folder() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path folder = base / ("yarro-wells-images-" + std::to_string(::geteuid()));
  // Creates only the base. The last component is left to mkdir, which gives it no more than mode
  // 0700 from the start.
  std::filesystem::create_directories(base, ec);
  if (ec) return fail(ec.message());
  // EEXIST is not yet a failure; the checks below decide whether the existing entry will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  // The temporary folder is shared: whatever stands at our name must be our own folder, not
  // another user's or a link planted to redirect our files.
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the directory test even when it leads to
  // a folder of this user. stat would report the target instead.
  if (::lstat(folder.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail("image folder " + folder.string() + " is not a folder of this user");
  // An existing folder may be open wider, say 0777, and is brought back to 0700. chmod follows
  // links, so this has to come after the check above.
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(std::strerror(errno));
  return folder;
}

// The folder is made before the data is decoded, so bad base64 can leave an empty folder but no
// file.
Result<std::string> write_images(std::string_view media_type, std::string_view data_base64) {
  // The comparison is exact, so "image/JPEG" and unknown types end up as png. Only the name
  // depends on this; the bytes are stored as decoded.
  const std::string_view extension = media_type == "image/jpeg" ? "jpg"
                                     : media_type == "image/gif"  ? "gif"
                                     : media_type == "image/webp" ? "webp"
                                                                  : "png";
  auto folder = image_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto bytes = encoding::base64_decode(data_base64);
  if (!bytes) return fail("image is not valid base64");
  const std::filesystem::path file = *folder / (uuid::v4() + "." + std::string(extension));
  // O_NOFOLLOW refuses a link at the file's own name, and O_CLOEXEC closes the descriptor in
  // programs started later.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than offered: if it takes 4096 of 10000, the next round offers the
  // remaining 5904. A call interrupted by a signal is repeated with the same range.
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close and unlink may overwrite errno, so the cause is saved before the partial file is
      // removed.
      const int err = errno;
      ::close(fd);
      ::unlink(file.c_str());
      return fail(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the path is handed out only once
  // that has succeeded.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(file.c_str());
    return fail(std::strerror(err));
  }
  return file.string();
}

namespace {

// Empty labels are dropped, so each match in split_labels consumes text and its loop ends.
std::vector<std::string> option_labels(const json::Value& question) {
  std::vector<std::string> labels;
  const json::Value* options = question.find("options");
  if (!options || !options->is_array()) return labels;
  for (const json::Value& option : *options->if_array()) {
    const std::string* label = option.find_string("label");
    if (label && !label->empty()) labels.push_back(*label);
  }
  return labels;
}

// The labels that make up `answer` when it is labels joined with ", "; nothing when some
// part is no label. Longer labels are tried first, so a label holding ", " wins.
std::vector<std::string> split_labels(std::string_view answer, std::vector<std::string> labels) {
  std::stable_sort(labels.begin(), labels.end(), [](const std::string& a, const std::string& b) {
    return a.size() > b.size();
  });
  std::vector<std::string> out;
  std::string_view rest = answer;
  // With the labels Red, Green and "Dark red, bold", the answer "Dark red, bold, Green" first
  // matches the longest label; after the separator is removed, "Green" is left and matches as the
  // last part.
  while (!rest.empty()) {
    const std::string* found = nullptr;
    for (const std::string& label : labels) {
      // A label counts only at the end of the text or right before ", ", so "Red" does not match
      // the start of "Reddish".
      if (rest == label || (rest.starts_with(label) && rest.substr(label.size()).starts_with(", "))) {
        found = &label;
        break;
      }
    }
    // One unknown part voids the whole split, and the caller then keeps the answer as it was
    // typed.
    if (!found) return {};
    out.push_back(*found);
    rest.remove_prefix(found->size());
    if (rest.starts_with(", ")) rest.remove_prefix(2);
  }
  return out;
}

}  // namespace

json::Value user_input_answers(const json::Value& params, const protocol::PermissionDecision& decision) {
  json::Object answers;
  const auto* answer = std::get_if<protocol::decision::Answer>(&decision);
  const json::Value* list = params.find("questions");
  // Any decision other than Answer, such as Allow, gives an empty "answers" object, so the request
  // still gets a result of the expected shape.
  if (!answer || !list || !list->is_array() || list->if_array()->empty())
    return json::Object{{"answers", std::move(answers)}};
  for (const json::Value& question : *list->if_array()) {
    const std::string* id = question.find_string("id");
    const std::string* text = question.find_string("question");
    // Without an id the answer has no key, and without the text no reply can be matched to the
    // question.
    if (!id || !text) continue;
    std::vector<std::string> given;
    for (const auto& [asked, reply] : answer->answers)
      if (asked == *text) given.push_back(reply);
    if (given.empty()) continue;
    // Only a lone reply that is not itself a label is split. With the labels "A, B" and "A", the
    // reply "A, B" stays whole; with "A" and "B" it becomes two. Several replies count as already
    // separate.
    if (given.size() == 1) {
      const std::vector<std::string> labels = option_labels(question);
      if (std::find(labels.begin(), labels.end(), given.front()) == labels.end()) {
        std::vector<std::string> parts = split_labels(given.front(), labels);
        if (!parts.empty()) given = std::move(parts);
      }
    }
    // If two answered questions share an id, the later one replaces the earlier.
    answers.insert_or_assign(*id, json::Object{{"answers", json::Array(given.begin(), given.end())}});
  }
  return json::Object{{"answers", std::move(answers)}};
}

}  // namespace yw::agent::codex
