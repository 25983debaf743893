/*
 * Runs one conversation with the Codex app server over its line-based JSON messages. read_loop
 * takes one message at a time into handle_message, which sorts it by shape: no method is an answer
 * to one of our requests, a method without an id is a notification, and a method with an id is a
 * request of the server's. Answers travel to the coroutine suspended in exchange through the
 * pending map, while the other two kinds become provider events sent by emit. Turn state, waiting
 * server requests and pending answers live in CodexShared under three separate mutexes, each
 * released before a co_await. A handler must not await request(), since its answer could not be
 * read until that handler returned.
 */
#include "agent/codex/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "agent/internal/message_reader.hpp"
#include "agent/internal/pending_replies.hpp"
#include "agent/internal/reply_slot.hpp"
#include "agent/internal/start_gate.hpp"
#include "agent/json_helpers.hpp"
#include "agent/rpc_id.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace yw::agent::codex {
namespace {

namespace asio = boost::asio;
using protocol::NoticeLevel;
using protocol::ToolStatus;

constexpr std::string_view kLog = "yw_agent::codex";

// Missing and empty text come out the same here, so a caller that must tell them apart uses
// json_str directly.
std::string text_or_empty(const json::Value& value, std::string_view key) {
  return json_str(value, key).value_or("");
}

// Names one stream of text: turn "t1" and item "i1" give "t1:i1". The deltas and the closing
// TextDone must build the key from the same two ids, or the end of a text would not match its
// pieces.
std::string text_key(std::string_view turn_id, std::string_view item_id) {
  return std::string(turn_id) + ":" + std::string(item_id);
}

// Turns one step of a tool item into events so that a finish is preceded by a start. An item that
// starts and later completes gives ToolStarted, then ToolFinished; one that is first heard of when
// it completes gives both at once. The call is taken by reference, so the caller has to keep it
// alive until this is awaited to the end.
Task<void> report_tool(CodexShared& shared, std::string call_id, std::string name, const ItemToolCall& call,
                       bool completed) {
  bool seen = false;
  {
    std::lock_guard lock(shared.turn_mutex);
    if (completed) {
      // The erase answers whether the start was reported and forgets the call in the same step, so
      // the map holds just the calls still open.
      seen = shared.turn.tool_details.erase(call_id) > 0;
    } else {
      shared.turn.tool_details.insert_or_assign(call_id, call.detail);
    }
  }
  if (!completed || !seen) {
    ProviderEvent started = event::ToolStarted{.call = {.call_id = call_id,
                                                        .name = name,
                                                        .status = ToolStatus::kRunning,
                                                        .detail = call.detail,
                                                        .error = std::nullopt,
                                                        .parent_call_id = std::nullopt}};
    co_await emit(shared, std::move(started));
  }
  if (!completed) co_return;
  ProviderEvent finished = event::ToolFinished{
      .call_id = call_id, .output = std::nullopt, .error = call.error, .detail = call.detail, .status = call.status};
  co_await emit(shared, std::move(finished));
}

Task<void> turn_completed(CodexShared& shared, const json::Value& params) {
  const json::Value& turn = member_or_null(params, "turn");
  const std::optional<std::string> status = json_str(turn, "status");

  // Gives a difference only when both ends are known and the count has not gone down; the check
  // also keeps the unsigned subtraction from wrapping. A total of 5000 against 3000 at the start
  // gives 2000, while 100 against 3000 gives nothing.
  auto delta = [](std::optional<std::uint64_t> total, std::optional<std::uint64_t> start) {
    return total && start && *total >= *start ? std::optional(*total - *start) : std::nullopt;
  };
  std::optional<std::uint64_t> input, output, cached;
  bool interrupted = false, seen = false;
  {
    // The figures are copied out and the turn marked as over under one lock, because the events
    // below are awaited and the mutex may not be held then. Taking interrupt_requested with
    // exchange clears it, so an interrupt of this turn does not colour the next.
    std::lock_guard lock(shared.turn_mutex);
    CodexTurnState& t = shared.turn;
    t.running = false;
    t.turn_id.reset();
    input = delta(t.usage_total.input, t.usage_at_start.input);
    output = delta(t.usage_total.output, t.usage_at_start.output);
    cached = delta(t.usage_total.cached_input, t.usage_at_start.cached_input);
    interrupted = std::exchange(t.interrupt_requested, false);
    seen = t.usage_seen;
  }
  // Requests still waiting for the user are closed before TurnEnded goes out, so no question
  // outlives its turn.
  co_await resolve_server_requests(shared);

  protocol::TurnSummary summary;
  // A reported failure wins over an interrupt. Otherwise a requested interrupt counts even when
  // the server calls the turn completed, and an unknown or missing status counts as completed.
  if (status == "failed") summary.outcome = protocol::TurnOutcome::kFailed;
  else if (status == "interrupted" || interrupted) summary.outcome = protocol::TurnOutcome::kInterrupted;
  else summary.outcome = protocol::TurnOutcome::kCompleted;
  if (summary.outcome == protocol::TurnOutcome::kFailed) {
    if (const json::Value* message = json_pointer(turn, "/error/message"); message && message->is_string())
      summary.error = *message->if_string();
  }
  summary.duration_ms = json_u64(&turn, "durationMs");
  if (seen) {
    // The input count includes the cached tokens, so they are taken out here and reported as cache
    // reads: 2000 input with 1200 cached gives 800 input and 1200 read. If either is unknown, or
    // cached exceeds input, the input is left unset.
    if (input && cached && *input >= *cached) summary.input_tokens = *input - *cached;
    summary.output_tokens = output;
    summary.cache_read_tokens = cached;
  }
  ProviderEvent ended = event::TurnEnded{.summary = std::move(summary)};
  co_await emit(shared, std::move(ended));
}

// Maps a notification to at most one event of its own, except that items and the end of a turn go
// to helpers that may send several. A method not named here is ignored without a trace, as no
// answer is expected for it.
Task<void> notification(CodexShared& shared, const std::string& method, const json::Value& params) {
  const std::string turn_id = text_or_empty(params, "turnId");

  if (method == "error") {
    const json::Value* found = json_pointer(params, "/error/message");
    std::string message = found && found->is_string() ? *found->if_string() : "Codex error";
    // The detail a retry or failure carries beside its message, such as the server's own text.
    if (const json::Value* details = json_pointer(params, "/error/additionalDetails"); details && details->is_string()) {
      // Details that are blank or already part of the message are left out: "stream lost" with
      // "timeout" becomes "stream lost (timeout)", but "stream lost: timeout" stays as it is.
      if (!text::trim(*details->if_string()).empty() && message.find(*details->if_string()) == std::string::npos)
        message += " (" + *details->if_string() + ")";
    }
    const json::Value* retry = params.find("willRetry");
    ProviderEvent reported = event::Error{.message = message};
    // A failure the server will retry by itself is shown as a warning, not as an error. A
    // willRetry that is missing or not a boolean counts as no retry.
    if (retry && retry->if_bool() && *retry->if_bool())
      reported = event::Notice{.code = "api_retry", .text = std::move(message), .level = NoticeLevel::kWarning};
    co_await emit(shared, std::move(reported));
  } else if (method == "warning" || method == "configWarning") {
    // Codex's own warnings (an unknown model, a setting it ignored): shown, never dropped.
    std::string text;
    for (std::string_view key : {"message", "summary", "details"}) {
      auto part = json_str(params, key);
      // Joins the parts in this fixed order and skips one whose text is already there: message
      // "Bad key", no summary and details "see config" give "Bad key: see config".
      if (!part || text::trim(*part).empty() || text.find(*part) != std::string::npos) continue;
      if (!text.empty()) text += ": ";
      text += *part;
    }
    if (text.empty()) co_return;
    ProviderEvent notice = event::Notice{.code = method == "warning" ? "agent_warning" : "config_warning",
                                         .text = std::move(text),
                                         .level = NoticeLevel::kWarning};
    co_await emit(shared, std::move(notice));
  } else if (method == "turn/started") {
    const json::Value* id = json_pointer(params, "/turn/id");
    {
      std::lock_guard lock(shared.turn_mutex);
      CodexTurnState& t = shared.turn;
      // The baseline is taken just on the change from idle to running. If the turn is already
      // marked as running, a fresh copy here would swallow usage reported since then and make the
      // turn look cheaper.
      if (!t.running) {
        t.usage_at_start = t.usage_total;
        t.usage_seen = false;
      }
      t.running = true;
      if (id && id->is_string()) t.turn_id = *id->if_string();
    }
    ProviderEvent started = event::TurnStarted{};
    co_await emit(shared, std::move(started));
  } else if (method == "item/started" || method == "item/completed") {
    if (const json::Value* item = params.find("item"))
      co_await handle_item(shared, *item, turn_id, method == "item/completed");
  } else if (method == "turn/completed") {
    co_await turn_completed(shared, params);
  } else if (method == "turn/plan/updated") {
    const json::Value* plan = params.find("plan");
    // The span points into params, which outlives its use. A plan that is missing or not an array
    // leaves it empty, and the event then carries an empty list.
    std::span<const json::Value> entries;
    if (plan && plan->if_array()) entries = *plan->if_array();
    ProviderEvent todos = event::TodosChanged{.items = plan_todos(entries)};
    co_await emit(shared, std::move(todos));
  } else if (method == "serverRequest/resolved") {
    const json::Value* id = params.find("requestId");
    if (!id) co_return;
    // The key has to be built exactly as server_request builds it, prefix included, or the entry
    // is not found.
    std::string key = request_key(shared.request_prefix, *id);
    bool removed = false;
    {
      std::lock_guard lock(shared.server_requests_mutex);
      removed = shared.server_requests.erase(key) > 0;
    }
    // An entry that is already gone gets no event from here, so a request that was closed at the
    // end of its turn is not reported a second time.
    if (!removed) co_return;
    ProviderEvent resolved = event::RequestResolved{.request_id = std::move(key)};
    co_await emit(shared, std::move(resolved));
  } else if (method == "item/agentMessage/delta") {
    const std::optional<std::string> delta = json_str(params, "delta");
    if (!delta) co_return;
    ProviderEvent text = event::TextDelta{
        .key = text_key(turn_id, text_or_empty(params, "itemId")), .delta = *delta, .reasoning = false};
    co_await emit(shared, std::move(text));
  } else if (method == "item/reasoning/summaryTextDelta") {
    const std::string item_id = text_or_empty(params, "itemId");
    const json::Value* index_value = params.find("summaryIndex");
    const std::uint64_t index = index_value && index_value->if_u64() ? *index_value->if_u64() : 0;
    std::optional<std::uint64_t> before;
    {
      std::lock_guard lock(shared.turn_mutex);
      auto [at, inserted] = shared.turn.summary_index.try_emplace(item_id, index);
      // Remembers the last part index per item. For indexes 0, 0, 1 the first delta has no
      // predecessor, the second sees 0 again, and the third sees 0 before 1 and gets the blank
      // line in front.
      if (!inserted) before = std::exchange(at->second, index);
    }
    std::optional<std::string> delta = json_str(params, "delta");
    if (!delta) co_return;
    // A new summary part of the same item starts a paragraph of its own.
    if (before && *before != index) delta->insert(0, "\n\n");
    ProviderEvent text =
        event::TextDelta{.key = text_key(turn_id, item_id), .delta = std::move(*delta), .reasoning = true};
    co_await emit(shared, std::move(text));
  } else if (method == "item/commandExecution/outputDelta") {
    std::optional<std::string> item_id = json_str(params, "itemId");
    std::optional<std::string> delta = json_str(params, "delta");
    if (!item_id || !delta) co_return;
    // The bare item id is the call id that handle_item gives to tool items other than file
    // changes, which ties the output to its ToolStarted.
    ProviderEvent output = event::ToolOutputDelta{.call_id = std::move(*item_id), .delta = std::move(*delta)};
    co_await emit(shared, std::move(output));
  } else if (method == "thread/tokenUsage/updated") {
    const json::Value* total = json_pointer(params, "/tokenUsage/total");
    // An explicit null is treated like a missing total: the counts become unset and usage_seen
    // turns false, so turn_completed reports no tokens. The lock is held to the end of this
    // branch, so no co_await may be added below it.
    if (total && total->is_null()) total = nullptr;
    std::lock_guard lock(shared.turn_mutex);
    shared.turn.usage_seen = total != nullptr;
    shared.turn.usage_total = TokenCounts{.input = json_u64(total, "inputTokens"),
                                          .output = json_u64(total, "outputTokens"),
                                          .cached_input = json_u64(total, "cachedInputTokens")};
  }
}

Task<void> reply_quietly(process::AgentProcess& process, json::Value reply) {
  // A failed reply is not retried: the write itself stops a stuck process.
  auto written = co_await process.write_line(json::to_text(reply));
  if (!written) log::debug(kLog, "codex: reply not written: " + written.error().full());
}

// Turns a request of the server into a question for the user and keeps its RPC id for the later
// answer. The two kinds that cannot be put to the user are answered on the spot and leave without
// being stored, so the server is not left waiting for them.
Task<void> server_request(CodexShared& shared, process::AgentProcess& process, const std::string& method,
                          json::Value id, json::Value params) {
  protocol::PermissionItem item;
  item.kind = protocol::PermissionKind::kTool;
  if (method == "item/commandExecution/requestApproval") {
    item.tool_name = "commandExecution";
    item.title = text_or_empty(params, "command");
    item.detail = protocol::tool::Shell{.command = item.title,
                                        .description = std::nullopt,
                                        .cwd = json_str(params, "cwd"),
                                        .output = std::nullopt,
                                        .exit_code = std::nullopt};
  } else if (method == "item/fileChange/requestApproval") {
    const std::string item_id = text_or_empty(params, "itemId");
    std::optional<json::Value> changes;
    std::optional<protocol::ToolDetail> detail;
    {
      // The approval is matched to its file change by item id, and the changes come from what
      // handle_item stored at "item/started". Both lookups may find nothing; the title then falls
      // back to grantRoot or a fixed text.
      std::lock_guard lock(shared.turn_mutex);
      if (auto found = shared.turn.file_changes.find(item_id); found != shared.turn.file_changes.end())
        changes = found->second;
      if (auto found = shared.turn.tool_details.find(item_id); found != shared.turn.tool_details.end())
        detail = found->second;
    }
    if (changes) {
      // Null params become an object so that the changes have somewhere to go. Params of another
      // non-object type are passed on without them.
      if (params.is_null()) params = json::Object{};
      if (json::Object* object = params.if_object()) object->insert_or_assign("_file_changes", std::move(*changes));
    }
    const auto* edit = detail ? std::get_if<protocol::tool::Edit>(&*detail) : nullptr;
    if (edit) item.title = edit->path;
    else item.title = json_str(params, "grantRoot").value_or("file change");
    item.tool_name = "fileChange";
    item.detail = std::move(detail);
  } else if (method == "item/permissions/requestApproval") {
    item.title = json_str(params, "reason").value_or("extra permissions");
    item.detail = protocol::tool::Other{.input = json_text(member_or_null(params, "permissions")),
                                        .output = std::nullopt};
    item.tool_name = "permissions";
  } else if (method == "item/tool/requestUserInput") {
    item.questions = questions(params);
    item.title = item.questions.empty() ? "" : item.questions.front().question;
    item.tool_name = "requestUserInput";
    item.kind = protocol::PermissionKind::kQuestion;
  } else if (method == "mcpServer/elicitation/request") {
    json::Value reply = json::Object{
        {"id", std::move(id)},
        {"result", json::Object{{"_meta", nullptr}, {"action", "decline"}, {"content", nullptr}}}};
    co_await reply_quietly(process, std::move(reply));
    ProviderEvent notice = event::Notice{.code = "mcp_elicitation_declined",
                                         .text = "An MCP server asked for input; declined (not supported yet)",
                                         .level = NoticeLevel::kWarning};
    co_await emit(shared, std::move(notice));
    co_return;
  } else {
    // A request has to be answered even when its method is unknown; this is JSON-RPC's "method not
    // found" error, sent with the id the server gave.
    json::Value reply = json::Object{
        {"error", json::Object{{"code", -32601}, {"message", "yarro-wells does not handle " + method}}},
        {"id", std::move(id)}};
    co_await reply_quietly(process, std::move(reply));
    co_return;
  }

  // The key is made before the id is moved into the stored request, and params are copied into the
  // event first for the same reason. Both copies therefore carry "_file_changes".
  item.request_id = request_key(shared.request_prefix, id);
  item.input = params;
  {
    std::lock_guard lock(shared.server_requests_mutex);
    // Stored before the event is sent, so an answer that comes right after the event finds its
    // request.
    shared.server_requests.insert_or_assign(
        item.request_id, ServerRequest{.rpc_id = std::move(id), .method = method, .params = std::move(params)});
  }
  ProviderEvent requested = event::PermissionRequested{.item = std::move(item)};
  co_await emit(shared, std::move(requested));
}

// Hands an answer to the coroutine that waits for it. Messages with no usable id, or with an id
// nobody waits for, are dropped quietly.
void deliver_answer(CodexShared& shared, const json::Value& message) {
  const std::optional<std::uint64_t> id = answer_id(message.find("id"));
  if (!id) return;
  auto sender = internal::take_pending(shared, *id);
  if (!sender) return;
  const json::Value* error = message.find("error");
  // An "error" member that is null still means success. A real error without a message text is
  // passed on as its whole JSON, so the caller gets something to show.
  if (error && !error->is_null()) {
    const std::string* text = error->find_string("message");
    sender->answer(std::unexpected(text ? *text : json::to_text(*error)));
    return;
  }
  sender->answer(member_or_null(message, "result"));
}

}  // namespace

// Accepts a null pointer, so the result of a lookup that found nothing can be passed straight in.
std::optional<std::uint64_t> json_u64(const json::Value* value, std::string_view key) {
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* member = value->find(key);
  return member ? member->if_u64() : std::nullopt;
}

// Keeps the order and number of the entries. An unknown or missing status counts as pending, and
// an entry without a step becomes an item with empty text.
std::vector<protocol::TodoItem> plan_todos(std::span<const json::Value> entries) {
  std::vector<protocol::TodoItem> todos;
  todos.reserve(entries.size());
  for (const json::Value& entry : entries) {
    const std::optional<std::string> status = json_str(entry, "status");
    protocol::TodoItem todo{.text = text_or_empty(entry, "step"), .status = protocol::TodoStatus::kPending};
    if (status == "inProgress") todo.status = protocol::TodoStatus::kInProgress;
    else if (status == "completed") todo.status = protocol::TodoStatus::kCompleted;
    todos.push_back(std::move(todo));
  }
  return todos;
}

// Wraps the one change in a file-change item of its own, with the status of the real item, so the
// common item mapping can be reused. Item "i1" with path "a.cpp" gets the call id "i1:file:a.cpp",
// the same at start and completion, which lets report_tool pair the two.
std::optional<FileChangeCall> file_change_call(std::string_view item_id, const json::Value& item,
                                               const json::Value& change) {
  const std::optional<std::string> path = json_str(change, "path");
  if (!path || path->empty()) return std::nullopt;
  json::Value single = json::Object{
      {"changes", json::Array{change}}, {"status", member_or_null(item, "status")}, {"type", "fileChange"}};
  std::optional<ItemToolCall> call = tool_call_from_item(single);
  if (!call) return std::nullopt;
  return FileChangeCall{.call_id = std::string(item_id) + ":file:" + *path, .call = std::move(*call)};
}

Task<void> emit(CodexShared& shared, ProviderEvent event) { return internal::emit_unless_disowned(shared, std::move(event)); }

Task<void> resolve_server_requests(CodexShared& shared) {
  return internal::resolve_waiting(shared, shared.server_requests_mutex, shared.server_requests);
}

// Reports one thread item. Texts and compaction matter here just at completion, since text arrives
// earlier as deltas; tool items are reported at both ends.
Task<void> handle_item(CodexShared& shared, const json::Value& item, std::string_view turn_id, bool completed) {
  const std::string id = text_or_empty(item, "id");
  const std::string key = text_key(turn_id, id);
  const std::string type = text_or_empty(item, "type");

  if (type == "reasoning" || type == "agentMessage") {
    if (!completed) co_return;
    std::optional<std::string> text;
    if (type == "agentMessage") {
      text = json_str(item, "text");
    } else if (const json::Value* summary = item.find("summary"); summary && summary->if_array()) {
      std::string joined;
      bool first = true;
      for (const json::Value& part : *summary->if_array()) {
        if (!part.is_string()) continue;
        // Parts are joined by the same blank line that the streamed deltas put between parts, so
        // the final text agrees with what was shown. Parts that are not strings are skipped
        // without leaving a gap.
        if (!first) joined += "\n\n";
        joined += *part.if_string();
        first = false;
      }
      if (!joined.empty()) text = std::move(joined);
    }
    // Sent even when no text was found, so the stream under this key is still closed.
    ProviderEvent done = event::TextDone{.key = key, .text = std::move(text), .reasoning = type == "reasoning"};
    co_await emit(shared, std::move(done));
    co_return;
  }
  if (type == "userMessage" || type == "hookPrompt") co_return;
  if (type == "contextCompaction") {
    if (!completed) co_return;
    ProviderEvent notice = event::Notice{
        .code = "compacted", .text = "Conversation context was compacted", .level = NoticeLevel::kInfo};
    co_await emit(shared, std::move(notice));
    co_return;
  }
  if (type == "fileChange") {
    const json::Value* found = item.find("changes");
    // Anything but an array becomes an empty one, which the dereference of if_array() in the loop
    // below relies on.
    json::Value changes = found && found->is_array() ? *found : json::Value(json::Array{});
    {
      std::lock_guard lock(shared.turn_mutex);
      if (completed) {
        shared.turn.file_changes.erase(id);
        shared.turn.tool_details.erase(id);
      } else {
        // Stored under the plain item id, not the per-file ids, because an approval request names
        // the whole item. That leaves tool_details with one entry for the item and, from
        // report_tool, one for each file.
        shared.turn.file_changes.insert_or_assign(id, changes);
        if (std::optional<ItemToolCall> whole = tool_call_from_item(item))
          shared.turn.tool_details.insert_or_assign(id, whole->detail);
      }
    }
    for (const json::Value& change : *changes.if_array()) {
      std::optional<FileChangeCall> file = file_change_call(id, item, change);
      if (!file) continue;
      co_await report_tool(shared, std::move(file->call_id), type, file->call, completed);
    }
    co_return;
  }
  std::optional<ItemToolCall> call = tool_call_from_item(item);
  if (!call) co_return;
  co_await report_tool(shared, id, type, *call, completed);
}

Task<void> handle_message(CodexShared& shared, process::AgentProcess& process, json::Value message) {
  const std::string* method = message.find_string("method");
  if (!method) {
    deliver_answer(shared, message);
    co_return;
  }
  const std::string name = *method;
  json::Value params = member_or_null(message, "params");
  // The presence of an id alone decides between request and notification; its type is not checked,
  // and it is sent back as it came.
  const json::Value* id = message.find("id");
  if (!id) {
    co_await notification(shared, name, params);
    co_return;
  }
  json::Value rpc_id = *id;
  co_await server_request(shared, process, name, std::move(rpc_id), std::move(params));
}

namespace {

// Takes shared pointers and strings by value so that the coroutine owns what it uses across its
// waits.
Task<Result<json::Value>> exchange(std::shared_ptr<CodexShared> shared,
                                   std::shared_ptr<process::AgentProcess> process, std::string method,
                                   json::Value params) {
  const std::uint64_t id = shared->next_id.fetch_add(1);
  auto slot = internal::make_reply_slot<CodexReply>(co_await asio::this_coro::executor);
  {
    // The sender is registered before the line is written. An answer can be read as soon as the
    // write is done, and deliver_answer would drop one whose id is not yet in the map.
    std::lock_guard lock(shared->pending_mutex);
    shared->pending.insert_or_assign(id, std::move(slot.sender));
  }
  internal::PendingEntry entry(shared, id);
  json::Value line = json::Object{{"id", id}, {"method", method}, {"params", std::move(params)}};
  auto written = co_await process->write_line(json::to_text(line));
  if (!written) co_return std::unexpected(std::move(written.error()));

  auto outcome = co_await internal::await_reply(slot.receiver, shared->request_limit);
  // Two layers are opened here: whether an answer came at all, and whether that answer was a
  // result or an error. What is left after the closed slot is the time limit running out.
  if (auto* reply = std::get_if<CodexReply>(&outcome)) {
    if (*reply) co_return std::move(**reply);
    co_return fail(method + ": " + reply->error());
  }
  if (std::holds_alternative<internal::SlotClosed>(outcome)) co_return fail(method + ": Codex exited before answering");
  co_return fail(no_answer_text(method, shared->request_limit));
}

}  // namespace

// Not a coroutine itself: the method text is copied before the caller's literal is left behind.
Task<Result<json::Value>> request(std::shared_ptr<CodexShared> shared,
                                  std::shared_ptr<process::AgentProcess> process, std::string_view method,
                                  json::Value params) {
  return exchange(std::move(shared), std::move(process), std::string(method), std::move(params));
}

Task<void> read_loop(process::AgentOutput output, std::shared_ptr<CodexShared> shared,
                     std::shared_ptr<process::AgentProcess> process) {
  for (;;) {
    auto message = co_await internal::next_message(output, kLog, "codex");
    // A failed read and the end of the output both stop the loop for good.
    if (!message || !*message) break;
    co_await handle_message(*shared, *process, std::move(**message));
  }

  auto exiting = process->wait_exit();
  std::optional<std::string> exit = co_await std::move(exiting);
  internal::fail_all_pending(*shared, std::string("provider process exited"));
  // A start still running learns of the end from its request above; its outcome comes first.
  if (shared->start_gate) co_await shared->start_gate->wait();
  bool running = false;
  {
    std::lock_guard lock(shared->turn_mutex);
    // Reads and clears the flag in one step, so emit_exit learns whether a turn was cut off and
    // later readers see none running. It comes after the wait for the start, which may take a
    // while.
    running = std::exchange(shared->turn.running, false);
  }
  co_await resolve_server_requests(*shared);
  auto ending = internal::emit_exit(*shared, running, std::move(exit), "Codex exited mid-turn");
  co_await std::move(ending);
}

}  // namespace yw::agent::codex
