/*
 * Answers the permission requests that Claude Code sends over its control channel, either at once
 * or after the user has decided. The path has two halves joined by the permissions table in the
 * shared state: can_use_tool stores an entry under the request id and then emits an event, and
 * answer later copies that entry, writes the reply and erases it. A cancel request erases the
 * entry too, so an answer that comes after it finds nothing. The table and the turn state have
 * separate mutexes, and each lock ends with its block before the next co_await.
 */
#include "agent/claude/permissions.hpp"

#include <boost/asio/awaitable.hpp>
#include <fstream>
#include <map>
#include <mutex>

#include "agent/claude/control.hpp"
#include "agent/claude/messages.hpp"
#include "agent/claude/stream.hpp"
#include "agent/claude/tools.hpp"
#include "agent/json_helpers.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace yw::agent::claude {

namespace {

constexpr std::string_view kLog = "yw_agent::claude";

// The match is exact, so an unknown name, or the empty string used for a missing one, counts as an
// ordinary tool and is allowed without a question under full access.
protocol::PermissionKind kind_of(std::string_view tool_name) {
  if (tool_name == "ExitPlanMode") return protocol::PermissionKind::kPlan;
  if (tool_name == "AskUserQuestion") return protocol::PermissionKind::kQuestion;
  return protocol::PermissionKind::kTool;
}

// A copy of `input` with the user's answers: "allowOther" leaves every question, and each
// question's answers are joined with ", ". Claude Code sends objects; anything else is
// replaced by an object holding only the answers.
json::Value answered_input(const json::Value& input, const protocol::decision::AnswerList& answers) {
  // The reply carries the whole input back, so the fields not touched here must survive the copy.
  json::Value copy = input.is_object() ? input : json::Value(json::Object{});
  json::Object& object = *copy.if_object();
  if (json::Value* questions = object.find("questions"); questions && questions->is_array()) {
    for (json::Value& question : *questions->if_array()) {
      // Elements that are not objects stay in the list as they came.
      if (json::Object* fields = question.if_object()) fields->erase("allowOther");
    }
  }
  // Answers to one question are gathered under its text: Q with "a", then Q with "b", gives "a,
  // b". The separator is added only when text is already stored, so an empty first answer leaves
  // no leading comma.
  std::map<std::string, std::string> joined;
  for (const auto& [question, answer] : answers) {
    std::string& stored = joined[question];
    if (!stored.empty()) stored += ", ";
    stored += answer;
  }
  json::Object answer_object;
  for (auto& [question, text] : joined) answer_object.insert_or_assign(question, std::move(text));
  // This replaces any "answers" the input already had, and writes an empty object when the list is
  // empty.
  object.insert_or_assign("answers", std::move(answer_object));
  return copy;
}

// Claude Code asks about ExitPlanMode with an empty input: the plan is in the tool call it
// reported before (tied by "tool_use_id"), or in the plan file the input names.
protocol::ToolDetail plan_detail(ClaudeShared& shared, const json::Value& request, protocol::ToolDetail detail) {
  // The pointer leads into `detail`, so setting the text through it below changes the value
  // returned at the end. A detail that is no plan, or already has its text, goes back unchanged.
  auto* plan = std::get_if<protocol::tool::Plan>(&detail);
  if (!plan || !plan->text.empty()) return detail;
  if (auto call_id = json_str(request, "tool_use_id")) {
    std::lock_guard lock(shared.turn_mutex);
    // The reported plan is copied into the return value while the lock is still held, since the
    // table may change as soon as it is released.
    auto found = shared.turn.tool_details.find(*call_id);
    if (found != shared.turn.tool_details.end()) {
      if (const auto* reported = std::get_if<protocol::tool::Plan>(&found->second); reported && !reported->text.empty())
        return *reported;
    }
  }
  const json::Value* input = request.find("input");
  const auto file = input ? json_str(*input, "planFilePath") : std::nullopt;
  if (file) {
    // At most 1 << 20 = 1048576 bytes are read, and a longer plan is cut there. A missing or
    // unreadable file yields a count of 0, which leaves the plan's text empty.
    constexpr std::size_t kMaxPlanBytes = 1 << 20;
    std::ifstream in(*file, std::ios::binary);
    std::string text(kMaxPlanBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // The cut can fall inside a multi-byte character, so the bytes are converted before they
    // become protocol text.
    if (!text.empty()) plan->text = text::to_valid_utf8(text);
  }
  return detail;
}

Task<void> can_use_tool(std::string request_id, const json::Value& request, const ClaudeSession& session) {
  ClaudeShared& shared = *session.shared;
  const std::string tool_name = json_str(request, "tool_name").value_or("");
  const json::Value* found = request.find("input");
  const json::Value input = found ? *found : json::Value();
  const protocol::PermissionKind kind = kind_of(tool_name);
  protocol::AccessMode mode;
  {
    std::lock_guard lock(shared.turn_mutex);
    mode = shared.turn.access_mode;
  }
  // Full access allows ordinary tools at once; plans and questions always go to the user.
  if (mode == protocol::AccessMode::kFull && kind == protocol::PermissionKind::kTool) {
    json::Value allow = json::Object{{"behavior", "allow"}, {"updatedInput", input}};
    co_await send_control_response(*session.process, std::move(request_id), std::move(allow));
    co_return;
  }
  protocol::ToolDetail detail = tool_detail(tool_name, input);
  if (kind == protocol::PermissionKind::kPlan) detail = plan_detail(shared, request, std::move(detail));
  std::string title = permission_title(tool_name, detail);
  // A null value is treated like a missing one, so later code has to test only the optional.
  std::optional<json::Value> suggestions;
  if (const json::Value* given = request.find("permission_suggestions"); given && !given->is_null())
    suggestions = *given;
  {
    std::lock_guard lock(shared.permissions_mutex);
    // The entry must be in place before the event goes out, or a quick answer would find nothing
    // pending. The id is copied here because it is moved into the item below. A repeated id
    // replaces the earlier entry.
    shared.permissions.insert_or_assign(request_id, ClaudePendingPermission{input, std::move(suggestions), kind});
  }
  protocol::PermissionItem item;
  item.request_id = std::move(request_id);
  item.kind = kind;
  item.tool_name = tool_name;
  item.title = std::move(title);
  item.detail = std::move(detail);
  if (kind == protocol::PermissionKind::kQuestion) item.questions = questions(input);
  item.input = input;
  ProviderEvent out = event::PermissionRequested{std::move(item)};
  co_await emit(shared, std::move(out));
}

}  // namespace

namespace {

// The suggestions to send back with a remembered approval, without those that change the
// program's permission mode: remembering approves the request's own rule, and the access mode
// is the owner's to choose (a raised mode would let the program stop asking).
std::optional<json::Value> remembered_permissions(const json::Value& suggestions) {
  // A value that is not an array is passed on whole, as there are no entries to filter.
  const json::Array* given = suggestions.if_array();
  if (!given) return suggestions;
  json::Array kept;
  for (const json::Value& s : *given) {
    // An entry without a string "type" is kept.
    const std::string* type = s.find_string("type");
    if (!type || *type != "setMode") kept.push_back(s);
  }
  // With nothing left the caller omits the field altogether instead of sending an empty list.
  if (kept.empty()) return std::nullopt;
  return json::Value(std::move(kept));
}

}  // namespace

json::Value decision_reply(const ClaudePendingPermission& pending, const protocol::PermissionDecision& decision) {
  if (const auto* allow = std::get_if<protocol::decision::Allow>(&decision)) {
    json::Object reply{{"behavior", "allow"}, {"updatedInput", pending.input}};
    if (allow->remember && pending.suggestions) {
      if (auto kept = remembered_permissions(*pending.suggestions))
        reply.insert_or_assign("updatedPermissions", std::move(*kept));
    }
    return reply;
  }
  if (const auto* deny = std::get_if<protocol::decision::Deny>(&decision)) {
    // Only an absent message gets the default text; an empty one is sent as it is.
    return json::Object{{"behavior", "deny"},
                        {"message", deny->message.value_or("The user denied this action.")},
                        {"interrupt", deny->interrupt}};
  }
  // std::get throws for any other alternative, so a new kind of decision needs its own branch
  // above this line.
  const auto& answer = std::get<protocol::decision::Answer>(decision);
  return json::Object{{"behavior", "allow"}, {"updatedInput", answered_input(pending.input, answer.answers)}};
}

Task<void> handle_control_request(const json::Value& message, const ClaudeSession& session) {
  std::string request_id = json_str(message, "request_id").value_or("");
  const json::Value* found = message.find("request");
  // The copy lives in this coroutine's frame, which keeps the reference passed to can_use_tool
  // valid across its waits.
  const json::Value request = found ? *found : json::Value();
  const auto subtype = json_str(request, "subtype");
  // A reply that cannot be written is dropped: the process is going away.
  if (subtype == "can_use_tool") {
    co_await can_use_tool(std::move(request_id), request, session);
  } else if (subtype == "hook_callback") {
    co_await send_control_response(*session.process, std::move(request_id), json::Value(json::Object{}));
  } else {
    // A missing subtype is reported as "?". The refusal goes out under the same request id, so the
    // request does not stay unanswered.
    ControlOutcome refusal = std::unexpected("unsupported control request: " + subtype.value_or("?"));
    co_await send_control_response(*session.process, std::move(request_id), std::move(refusal));
  }
}

Task<void> handle_cancel_request(const json::Value& message, ClaudeShared& shared) {
  auto request_id = json_str(message, "request_id");
  if (!request_id) co_return;
  bool removed = false;
  {
    std::lock_guard lock(shared.permissions_mutex);
    // The count tells whether this call removed the entry. A second cancel, or one that follows a
    // finished answer, therefore emits no event.
    removed = shared.permissions.erase(*request_id) > 0;
  }
  if (!removed) co_return;
  ProviderEvent out = event::RequestResolved{std::move(*request_id)};
  co_await emit(shared, std::move(out));
}

Task<Result<void>> answer(const ClaudeSession& session, std::string request_id,
                          protocol::PermissionDecision decision) {
  ClaudeShared& shared = *session.shared;
  std::optional<ClaudePendingPermission> pending;
  {
    std::lock_guard lock(shared.permissions_mutex);
    // The entry is copied because the lock cannot be kept during the write, and a cancel may erase
    // the original meanwhile.
    if (auto found = shared.permissions.find(request_id); found != shared.permissions.end()) pending = found->second;
  }
  if (!pending) co_return fail("permission request is no longer pending");
  // The entry stays until the reply is written, so a failed write can be tried again.
  auto written = co_await send_control_response(*session.process, request_id, decision_reply(*pending, decision));
  if (!written) co_return written;
  {
    std::lock_guard lock(shared.permissions_mutex);
    shared.permissions.erase(request_id);
  }
  if (pending->kind != protocol::PermissionKind::kPlan || !std::holds_alternative<protocol::decision::Allow>(decision))
    co_return Result<void>();
  protocol::AccessMode mode;
  {
    std::lock_guard lock(shared.turn_mutex);
    mode = shared.turn.access_mode;
  }
  // Only a read-only session runs in "plan" mode; a session in another mode keeps the one it has.
  if (mode != protocol::AccessMode::kReadOnly) co_return Result<void>();
  // An approved plan leaves plan mode; the approval itself is delivered either way.
  auto switched = co_await set_permission_mode(session, protocol::AccessMode::kAuto);
  // The entry is already erased, so reporting an error here would invite a retry that could only
  // fail as no longer pending.
  if (!switched) {
    log::warn(kLog, "approved plan delivered, but leaving plan mode failed: " + switched.error().full());
    co_return Result<void>();
  }
  ProviderEvent out = event::ModeChanged{protocol::AccessMode::kAuto};
  co_await emit(shared, std::move(out));
  co_return Result<void>();
}

}  // namespace yw::agent::claude
