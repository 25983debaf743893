/*
 * Turns an agent's session updates and permission requests into ProviderEvents. handle_update
 * picks a handler by the "sessionUpdate" string, while handle_permission_request either answers at
 * once or records a wait and emits a request for a decision. Both work on the AcpState in
 * AcpShared: the open text stream, the tool calls not yet finished, the usage and the cost. Each
 * access to it holds state_mutex in a scope that ends before the next co_await, so the lock is
 * never held while a coroutine is suspended. Tool calls are keyed by call id, from the first
 * report or permission request until finish_tool_call erases them.
 */
#include "agent/acp/updates.hpp"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "agent/acp/client.hpp"
#include "agent/acp/mapping.hpp"
#include "agent/json_helpers.hpp"
#include "agent/rpc_id.hpp"

namespace yw::agent::acp {
namespace {

using protocol::NoticeLevel;
using protocol::ToolStatus;

// A missing status compares unequal to both strings, so it counts as not final.
bool is_final(const std::optional<std::string>& status) { return status == "completed" || status == "failed"; }

// Token counts some agents put in a chunk's "_meta" ("usage": {"inputTokens", ...}).
void take_chunk_usage(AcpShared& shared, const json::Value& update) {
  const json::Value* usage = json_pointer(update, "/_meta/usage");
  if (!usage || !usage->is_object()) return;
  auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const json::Value* value = usage->find(key);
    return value ? value->if_u64() : std::nullopt;
  };
  std::lock_guard lock(shared.state_mutex);
  // Replaces the whole record rather than adding to it: a chunk that gives only "outputTokens"
  // leaves input and cache_read without a value.
  shared.state.turn_usage =
      AcpTurnUsage{.input = count("inputTokens"), .output = count("outputTokens"), .cache_read = count("cachedReadTokens")};
}

// Appends a chunk to the open text item, or closes that item and opens a new one. A new item
// starts when none is open, when the chunk switches between reply and reasoning, or when it names
// another message.
Task<void> stream_chunk(AcpShared& shared, const json::Value& update, bool reasoning) {
  // Comes before the content checks, so that the counts are kept even when the chunk ends up
  // emitting no text.
  take_chunk_usage(shared, update);
  const json::Value* content = update.find("content");
  if (!content) co_return;
  std::optional<std::string> text = content_block_text(*content);
  // An empty chunk adds nothing to the text (one may carry only the usage).
  if (!text || text->empty()) co_return;
  const std::optional<std::string> message_id = json_str(update, "messageId");

  std::string key;
  std::optional<std::pair<std::string, bool>> closed;
  {
    std::lock_guard lock(shared.state_mutex);
    AcpState& s = shared.state;
    // A chunk without a message id joins whatever stream of the same sort is open. With "2:5:m1"
    // open, a chunk for "m1" or one with no id continues it; one for "m2" does not, and opens
    // "2:6:m2".
    const bool continues = s.stream_key && s.stream_reasoning == reasoning &&
                           (!message_id || s.stream_key->ends_with(":" + *message_id));
    if (!continues) {
      // Raising the sequence for each new item keeps keys distinct within a turn, even if the
      // agent returns to an earlier message id or sends none.
      ++s.item_seq;
      std::string opened =
          std::to_string(s.turn_seq) + ":" + std::to_string(s.item_seq) + ":" + message_id.value_or("");
      // Takes the old key and its reasoning flag before the lines below overwrite both.
      if (s.stream_key) closed.emplace(std::move(*s.stream_key), s.stream_reasoning);
      s.stream_key = std::move(opened);
      s.stream_reasoning = reasoning;
    }
    // Copied under the lock, because the state may change once it is released.
    key = *s.stream_key;
  }
  // The old item's end goes out before the first delta of the new one.
  if (closed) {
    ProviderEvent done = event::TextDone{.key = std::move(closed->first), .text = std::nullopt, .reasoning = closed->second};
    co_await emit(shared, std::move(done));
  }
  ProviderEvent delta = event::TextDelta{.key = std::move(key), .delta = std::move(*text), .reasoning = reasoning};
  co_await emit(shared, std::move(delta));
}

// Records a call and reports it as started. A repeated id replaces the earlier record.
Task<void> new_tool_call(AcpShared& shared, const json::Value& update) {
  // Ends the open text first, so that text sent after the call starts an item of its own instead
  // of growing the one before it.
  co_await close_stream(shared);
  const std::optional<std::string> call_id = json_str(update, "toolCallId");
  if (!call_id) co_return;
  const std::string kind = json_str(update, "kind").value_or("other");
  protocol::ToolDetail detail = tool_call(kind, update);
  const std::optional<std::string> status = json_str(update, "status");
  const std::string name = json_str(update, "name").value_or(kind);
  {
    std::lock_guard lock(shared.state_mutex);
    // Stored before the event is emitted, so an update handled while emit is suspended already
    // finds the call.
    shared.state.tool_calls.insert_or_assign(*call_id, AcpToolCall{.kind = kind, .detail = detail, .name = name});
  }
  ProviderEvent started = event::ToolStarted{.call = {.call_id = *call_id,
                                                      .name = name,
                                                      .status = ToolStatus::kRunning,
                                                      .detail = detail,
                                                      .error = std::nullopt,
                                                      .parent_call_id = std::nullopt}};
  co_await emit(shared, std::move(started));
  // An agent may report a call only once, already done; it then yields a started and a finished
  // event in a row.
  if (is_final(status)) co_await finish_tool_call(shared, *call_id, std::move(detail), update);
}

// Merges an update into the recorded call. Nothing is emitted until the status is final; until
// then the new detail only rests in the record.
Task<void> tool_call_update(AcpShared& shared, const json::Value& update) {
  const std::optional<std::string> call_id = json_str(update, "toolCallId");
  if (!call_id) co_return;
  std::optional<protocol::ToolDetail> detail;
  {
    std::lock_guard lock(shared.state_mutex);
    auto found = shared.state.tool_calls.find(*call_id);
    // Finished calls have been erased, so a second "completed" for the same id ends here and
    // yields no second event.
    if (found == shared.state.tool_calls.end()) co_return;
    AcpToolCall& known = found->second;
    if (std::optional<std::string> kind = json_str(update, "kind")) known.kind = std::move(*kind);
    known.detail = tool_detail_from_update(std::move(known.detail), update);
    detail = known.detail;
  }
  if (is_final(json_str(update, "status"))) co_await finish_tool_call(shared, *call_id, std::move(*detail), update);
}

// Sets the total to the reported amount; it does not add up. A cost in another currency, or with
// none, leaves the old total, while a USD cost without an amount clears it.
void update_cost(AcpShared& shared, const json::Value& update) {
  const json::Value* cost = update.find("cost");
  if (!cost) return;
  if (json_str(*cost, "currency") != "USD") return;
  const json::Value* amount = cost->find("amount");
  std::lock_guard lock(shared.state_mutex);
  shared.state.cost_total = amount ? amount->if_f64() : std::nullopt;
}

// Joins title and description: "Limit" and "retrying" give "Limit: retrying", and either one alone
// stands without the colon. With no text there is no notice.
Task<void> agent_notice(AcpShared& shared, const json::Value& update) {
  const std::optional<std::string> severity = json_str(update, "severity");
  const std::optional<std::string> title = json_str(update, "title");
  const std::optional<std::string> description = json_str(update, "description");
  std::string text = title.value_or("");
  if (title && description) text += ": ";
  text += description.value_or("");
  if (text.empty()) co_return;
  ProviderEvent notice = event::Notice{
      .code = "agent_notice",
      .text = std::move(text),
      .level = severity == "error" || severity == "warning" ? NoticeLevel::kWarning : NoticeLevel::kInfo};
  co_await emit(shared, std::move(notice));
}

// Prefers the path or command from the parsed detail; other tools fall back to the request's own
// title, then to the kind.
std::string permission_title(const protocol::ToolDetail& detail, const json::Value& tool_call,
                             const std::string& kind) {
  if (const auto* read = std::get_if<protocol::tool::Read>(&detail)) return read->path;
  if (const auto* edit = std::get_if<protocol::tool::Edit>(&detail)) return edit->path;
  if (const auto* write = std::get_if<protocol::tool::Write>(&detail)) return write->path;
  if (const auto* shell = std::get_if<protocol::tool::Shell>(&detail)) return shell->command;
  return json_str(tool_call, "title").value_or(kind);
}

}  // namespace

// Keeps the order and number of entries: one without content becomes an item with empty text, and
// an unknown or missing status counts as pending.
std::vector<protocol::TodoItem> plan_todos(std::span<const json::Value> entries) {
  std::vector<protocol::TodoItem> todos;
  todos.reserve(entries.size());
  for (const json::Value& entry : entries) {
    const std::optional<std::string> status = json_str(entry, "status");
    protocol::TodoItem todo{.text = json_str(entry, "content").value_or(""), .status = protocol::TodoStatus::kPending};
    if (status == "in_progress") todo.status = protocol::TodoStatus::kInProgress;
    else if (status == "completed") todo.status = protocol::TodoStatus::kCompleted;
    todos.push_back(std::move(todo));
  }
  return todos;
}

// Both fields are required; the caller drops an option that lacks either.
std::optional<AcpPermissionOption> permission_option(const json::Value& element) {
  std::optional<std::string> id = json_str(element, "optionId");
  std::optional<std::string> kind = json_str(element, "kind");
  if (!id || !kind) return std::nullopt;
  return AcpPermissionOption{.option_id = std::move(*id), .kind = std::move(*kind)};
}

// Ends a call for both new_tool_call and tool_call_update. call_id is still read after the erase,
// so it must not refer to the key inside the map; the callers pass their own copy.
Task<void> finish_tool_call(AcpShared& shared, const std::string& call_id, protocol::ToolDetail detail,
                            const json::Value& update) {
  {
    std::lock_guard lock(shared.state_mutex);
    shared.state.tool_calls.erase(call_id);
  }
  const bool failed = json_str(update, "status") == "failed";
  std::optional<std::string> output = apply_tool_call_update(update);
  // Only these two kinds of detail are given the output here; for the rest it travels in the
  // event's own output field.
  if (auto* shell = std::get_if<protocol::tool::Shell>(&detail)) shell->output = output;
  else if (auto* other = std::get_if<protocol::tool::Other>(&detail)) other->output = output;
  std::optional<std::string> error;
  // A failed call with output "exit 1" carries that text as both output and error; without output
  // the error is "failed". The copy is made before output is moved into the event.
  if (failed) error = output.value_or("failed");
  ProviderEvent finished = event::ToolFinished{.call_id = call_id,
                                               .output = std::move(output),
                                               .error = std::move(error),
                                               .detail = std::move(detail),
                                               .status = failed ? ToolStatus::kFailed : ToolStatus::kCompleted};
  co_await emit(shared, std::move(finished));
}

Task<void> handle_update(AcpShared& shared, const json::Value& update) {
  const std::optional<std::string> kind = json_str(update, "sessionUpdate");
  if (!kind) co_return;
  // Text, calls and plans belong to the turn that runs. What an agent writes while idle (an
  // announcement of its own mode, say) would stand as a reply nobody asked for.
  const bool makes_item =
      *kind == "agent_message_chunk" || *kind == "agent_thought_chunk" || *kind == "tool_call" || *kind == "plan";
  // Updates to known calls, costs and notices skip this check, so a call can still be finished
  // after its turn has stopped.
  if (makes_item) {
    std::lock_guard lock(shared.state_mutex);
    if (!shared.state.turn_running) co_return;
  }
  if (*kind == "agent_message_chunk" || *kind == "agent_thought_chunk") {
    co_await stream_chunk(shared, update, *kind == "agent_thought_chunk");
  } else if (*kind == "tool_call") {
    co_await new_tool_call(shared, update);
  } else if (*kind == "tool_call_update") {
    co_await tool_call_update(shared, update);
  } else if (*kind == "plan") {
    const json::Value* entries = update.find("entries");
    std::span<const json::Value> list;
    if (entries && entries->if_array()) list = *entries->if_array();
    ProviderEvent todos = event::TodosChanged{.items = plan_todos(list)};
    co_await emit(shared, std::move(todos));
  } else if (*kind == "usage_update") {
    update_cost(shared, update);
  } else if (*kind == "notice") {
    co_await agent_notice(shared, update);
  }
}

// id and params are taken by value so that the coroutine owns them across its suspensions.
Task<void> handle_permission_request(AcpShared& shared, process::AgentProcess& process, json::Value id,
                                     json::Value params) {
  const json::Value tool_call_value = member_or_null(params, "toolCall");
  const std::string call_id = json_str(tool_call_value, "toolCallId").value_or("");
  std::vector<AcpPermissionOption> options;
  if (const json::Value* list = params.find("options"); list && list->if_array()) {
    for (const json::Value& element : *list->if_array()) {
      if (auto option = permission_option(element)) options.push_back(std::move(*option));
    }
  }

  std::string kind;
  protocol::ToolDetail detail;
  protocol::AccessMode mode = protocol::AccessMode::kAsk;
  // A call already shown whose request now tells more (its first report had no input):
  // shown again with the request's detail.
  std::optional<protocol::ToolCall> refreshed;
  {
    std::lock_guard lock(shared.state_mutex);
    AcpState& s = shared.state;
    auto known = s.tool_calls.find(call_id);
    // The request's own kind wins, then the one recorded for the call, then "other".
    std::optional<std::string> given = json_str(tool_call_value, "kind");
    if (given) kind = *given;
    else if (known != s.tool_calls.end()) kind = known->second.kind;
    else kind = "other";
    std::string name;
    if (known != s.tool_calls.end()) {
      // The recorded detail is not moved from here, since it is compared with the merged one just
      // below.
      detail = tool_detail_from_update(known->second.detail, tool_call_value);
      name = known->second.name;
      // An empty name marks a call known only from an earlier permission request, stored below
      // without one; it was not announced from here, so it is not shown again.
      if (!name.empty() && detail != known->second.detail)
        refreshed = protocol::ToolCall{.call_id = call_id,
                                       .name = name,
                                       .status = ToolStatus::kRunning,
                                       .detail = detail,
                                       .error = std::nullopt,
                                       .parent_call_id = std::nullopt};
    } else {
      detail = tool_call(kind, tool_call_value);
    }
    // Also records a call first seen through this request, so that a later tool_call_update can
    // find and finish it.
    s.tool_calls.insert_or_assign(call_id, AcpToolCall{.kind = kind, .detail = detail, .name = std::move(name)});
    mode = s.access_mode.value_or(protocol::AccessMode::kAsk);
  }
  if (refreshed) {
    ProviderEvent shown = event::ToolStarted{.call = std::move(*refreshed)};
    co_await emit(shared, std::move(shown));
  }

  // When the access mode and kind settle the matter, the agent is answered right away: no wait is
  // stored and no request event goes out.
  if (std::optional<protocol::PermissionDecision> decided = auto_permission(mode, kind)) {
    json::Value result = json::Object{{"outcome", choose_permission_option(options, *decided)}};
    // A failed answer is not retried: the write itself stops a stuck process.
    co_await send_result(process, std::move(id), std::move(result));
    co_return;
  }

  protocol::PermissionItem item;
  // The key is built from id before id is moved into the wait.
  item.request_id = request_key(shared.request_prefix, id);
  item.kind = protocol::PermissionKind::kTool;
  item.tool_name = kind == "execute" ? "commandExecution" : kind;
  // Reads detail, so it has to come before the move on the next line.
  item.title = permission_title(detail, tool_call_value, kind);
  item.detail = std::move(detail);
  item.input = tool_call_value;
  {
    // The wait is stored before the event goes out, so that a quick decision finds the rpc id and
    // options it needs.
    std::lock_guard lock(shared.permissions_mutex);
    shared.permissions.insert_or_assign(item.request_id,
                                        AcpPermissionWait{.rpc_id = std::move(id), .options = std::move(options)});
  }
  ProviderEvent requested = event::PermissionRequested{.item = std::move(item)};
  co_await emit(shared, std::move(requested));
}

}  // namespace yw::agent::acp
