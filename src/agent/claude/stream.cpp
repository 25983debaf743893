/*
 * Turns the JSON messages that Claude Code writes to stdout into provider events. stdout_reader
 * reads one message at a time and awaits parse_event, which picks a handler by the message's
 * "type", so messages are handled in arrival order. The handlers keep what later messages need in
 * shared.turn, guarded by turn_mutex: an assistant message stores the details of a tool call, and
 * the user message with its result takes them out again. An init message opens a turn and a result
 * message closes it, resetting the per-turn flags and block counters. When the output ends,
 * stdout_reader fails waiting control requests, withdraws open permission requests and reports the
 * exit.
 */
#include "agent/claude/stream.hpp"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <limits>
#include <mutex>
#include <utility>

#include "agent/claude/control.hpp"
#include "agent/claude/cost.hpp"
#include "agent/claude/messages.hpp"
#include "agent/claude/permissions.hpp"
#include "agent/claude/tools.hpp"
#include "agent/internal/message_reader.hpp"
#include "agent/internal/start_gate.hpp"
#include "agent/json_helpers.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace yw::agent::claude {

namespace {

constexpr std::string_view kStreamLog = "yw_agent::claude";

using protocol::NoticeLevel;

// Folds a missing key into an empty string; code that must tell the two apart uses json_str and
// tests the optional.
std::string text_or_empty(const json::Value& value, std::string_view key) {
  const std::string* text = value.find_string(key);
  return text ? *text : std::string();
}

// Accepts null so that callers can pass a failed lookup straight in. Details of a tool other than
// a shell give no command either.
std::optional<std::string> command_of(const protocol::ToolDetail* detail) {
  if (!detail) return std::nullopt;
  if (const auto* shell = std::get_if<protocol::tool::Shell>(detail)) return shell->command;
  return std::nullopt;
}

// A null value is allowed, so result_message can read the token counts without first checking that
// "usage" exists.
std::optional<std::uint64_t> unsigned_field(const json::Value* value, std::string_view key) {
  if (!value) return std::nullopt;
  const json::Value* member = value->find(key);
  return member ? member->if_u64() : std::nullopt;
}

// Every pending permission request withdrawn, each with its event.
Task<void> resolve_all_permissions(ClaudeShared& shared) {
  return internal::resolve_waiting(shared, shared.permissions_mutex, shared.permissions);
}

// May run more than once in a turn. SessionStarted goes out for an init that carries a session id,
// but TurnStarted only for the first init since the last counted-as-new result, because
// result_message sets init_seen back to false.
Task<void> system_init(const json::Value& message, const ClaudeSession& session) {
  ClaudeShared& shared = *session.shared;
  bool first = false;
  {
    // The lock lives in its own block so that it is released before the next co_await. Held across
    // a suspension, it would block other users of the turn state, and the coroutine might resume
    // on a thread that does not own the mutex.
    std::lock_guard lock(shared.turn_mutex);
    first = !shared.turn.init_seen;
    shared.turn.turn_active = true;
    shared.turn.init_seen = true;
  }
  if (const std::string* session_id = message.find_string("session_id")) {
    {
      std::lock_guard lock(shared.turn_mutex);
      // Before the first result there may be no baseline to reset; result_message creates one when
      // it finds none.
      if (shared.turn.cost_baseline) reset_session(*shared.turn.cost_baseline, *session_id);
    }
    ProviderEvent out = event::SessionStarted{*session_id, json_str(message, "model")};
    co_await emit(shared, std::move(out));
  }
  if (first) {
    ProviderEvent out = event::TurnStarted{};
    co_await emit(shared, std::move(out));
  }
  bool interrupt = false;
  {
    std::lock_guard lock(shared.turn_mutex);
    // Reading and clearing in one step under the lock makes a pending interrupt go out once: a
    // second init finds the flag false and returns below.
    interrupt = std::exchange(shared.turn.interrupt_pending, false);
  }
  if (!interrupt) co_return;
  // No waiter: the answer finds no pending request and is dropped.
  const json::Value line = json::Object{
      {"type", "control_request"}, {"request_id", shared.next_request_id()}, {"request", json::Object{{"subtype", "interrupt"}}}};
  auto written = co_await session.process->write_line(json::to_text(line));
  // A failed write becomes an error event and the coroutine returns normally, so stdout_reader
  // goes on reading.
  if (!written) {
    ProviderEvent out = event::Error{"Early interrupt failed: " + written.error().full()};
    co_await emit(shared, std::move(out));
  }
}

// A mode change the program made itself (the model entered or left plan mode).
Task<void> mode_reported(const json::Value& message, ClaudeShared& shared) {
  // The reported name is matched by translating each known mode with cli_mode and comparing. A
  // name that matches none leaves the stored mode alone and emits nothing.
  const auto reported = json_str(message, "permissionMode");
  if (!reported) co_return;
  std::optional<protocol::AccessMode> mode;
  for (auto candidate : {protocol::AccessMode::kReadOnly, protocol::AccessMode::kAsk, protocol::AccessMode::kAuto,
                         protocol::AccessMode::kFull})
    if (cli_mode(candidate) == *reported) mode = candidate;
  if (!mode) co_return;
  {
    std::lock_guard lock(shared.turn_mutex);
    // An unchanged mode ends here, so repeated status messages with the same mode do not produce
    // repeated ModeChanged events.
    if (shared.turn.access_mode == *mode) co_return;
    shared.turn.access_mode = *mode;
  }
  ProviderEvent out = event::ModeChanged{*mode};
  co_await emit(shared, std::move(out));
}

Task<void> system_message(const json::Value& message, const ClaudeSession& session) {
  ClaudeShared& shared = *session.shared;
  const std::string subtype = text_or_empty(message, "subtype");
  // The level is checked first because the whole message is serialized to build the log argument,
  // which would otherwise happen even with debug logging off.
  if ((subtype == "task_notification" || subtype == "background_tasks_changed") &&
      log::enabled(log::Level::kDebug, kStreamLog))
    log::debug(kStreamLog, "claude background event", {{"raw", json::to_text(message)}});

  if (subtype == "init") {
    co_await system_init(message, session);
  } else if (subtype == "api_retry") {
    event::Notice notice{"api_retry", api_retry_text(message), NoticeLevel::kWarning};
    co_await emit(shared, std::move(notice));
  } else if (subtype == "status") {
    co_await mode_reported(message, shared);
  } else if (subtype == "compact_boundary") {
    ProviderEvent out = event::Notice{"compacted", "Conversation context was compacted", NoticeLevel::kInfo};
    co_await emit(shared, std::move(out));
  } else if (subtype == "task_started") {
    auto task_id = json_str(message, "task_id");
    auto tool_use_id = json_str(message, "tool_use_id");
    // Both ids are needed: the pair recorded below is what lets user_message find the task again
    // from the tool call id.
    if (!task_id || !tool_use_id) co_return;
    std::optional<std::string> command;
    {
      std::lock_guard lock(shared.turn_mutex);
      shared.turn.task_calls.insert_or_assign(*task_id, *tool_use_id);
      // The detail is only read here, not removed, because user_message still needs it when the
      // tool result arrives. command_of returns a copy, so the command stays valid after the lock
      // is released.
      auto found = shared.turn.tool_details.find(*tool_use_id);
      command = command_of(found == shared.turn.tool_details.end() ? nullptr : &found->second);
    }
    ProviderEvent out = event::BackgroundTaskStarted{*task_id, std::move(command), std::nullopt};
    co_await emit(shared, std::move(out));
  } else if (subtype == "task_notification") {
    auto task_id = json_str(message, "task_id");
    if (!task_id) co_return;
    std::string status = json_str(message, "status").value_or("completed");
    {
      std::lock_guard lock(shared.turn_mutex);
      // Forgetting the task here means a tool result arriving later is no longer linked to it
      // through task_calls.
      shared.turn.task_calls.erase(*task_id);
    }
    auto output_path = json_str(message, "output_file");
    // An empty path is treated as no path, so receivers have one case to test.
    if (output_path && output_path->empty()) output_path.reset();
    event::BackgroundTaskEnded ended{*task_id, std::move(status), text_or_empty(message, "summary"),
                                     std::move(output_path)};
    co_await emit(shared, std::move(ended));
  } else if (subtype == "background_tasks_changed") {
    event::BackgroundTasksChanged changed;
    // The event carries the full list that could be read. Without a "tasks" array it is still
    // sent, with an empty list, and entries that have no task id are left out.
    if (const json::Value* tasks = message.find("tasks"); tasks && tasks->is_array()) {
      for (const json::Value& task : *tasks->if_array()) {
        if (auto brief = task_brief(task)) changed.tasks.push_back(std::move(*brief));
      }
    }
    co_await emit(shared, std::move(changed));
  }
}

Task<void> stream_event(const json::Value& message, ClaudeShared& shared) {
  // A sub-agent's stream is not shown.
  if (const json::Value* parent = message.find("parent_tool_use_id"); parent && !parent->is_null()) co_return;
  const json::Value* body = message.find("event");
  if (!body) co_return;
  const std::string type = text_or_empty(*body, "type");
  if (type == "message_start") {
    const json::Value* id = json_pointer(*body, "/message/id");
    std::lock_guard lock(shared.turn_mutex);
    // A message_start without a string id clears the stored one, so the deltas that follow are
    // dropped instead of being added to the previous message.
    shared.turn.stream_message_id = id && id->is_string() ? std::optional(*id->if_string()) : std::nullopt;
  } else if (type == "content_block_delta") {
    const std::uint64_t index = unsigned_field(body, "index").value_or(0);
    std::string key;
    {
      std::lock_guard lock(shared.turn_mutex);
      if (!shared.turn.stream_message_id) co_return;
      // The key joins message id and block index, for example "m1" and 2 give "m1:2".
      // assistant_message builds its keys in the same form, which is how a finished block is
      // matched to its deltas.
      key = *shared.turn.stream_message_id + ":" + std::to_string(index);
    }
    const json::Value* delta = body->find("delta");
    if (!delta) co_return;
    const std::string delta_type = text_or_empty(*delta, "type");
    if (delta_type == "text_delta") {
      if (auto text = json_str(*delta, "text")) {
        ProviderEvent out = event::TextDelta{key, std::move(*text), false};
        co_await emit(shared, std::move(out));
      }
    } else if (delta_type == "thinking_delta") {
      if (auto text = json_str(*delta, "thinking")) {
        ProviderEvent out = event::TextDelta{key, std::move(*text), true};
        co_await emit(shared, std::move(out));
      }
    }
  }
}

Task<void> assistant_message(const json::Value& message, ClaudeShared& shared) {
  const auto parent = json_str(message, "parent_tool_use_id");
  const json::Value* body = message.find("message");
  if (!body) co_return;
  const json::Value* content = body->find("content");
  if (!content || !content->is_array()) co_return;
  const std::string message_id = text_or_empty(*body, "id");
  for (const json::Value& block : *content->if_array()) {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(shared.turn_mutex);
      // The counter is kept per message id across calls, since one message may arrive in several
      // parts: a thinking block in the first part gets "m1:0" and a text block in the next gets
      // "m1:1". It must advance for blocks that emit nothing too, before any continue, or later
      // keys would drift from the stream's block indexes.
      n = shared.turn.block_counts[message_id]++;
    }
    std::string key = message_id + ":" + std::to_string(n);
    const std::string type = text_or_empty(block, "type");
    if (type == "text") {
      if (!parent) {
        ProviderEvent out = event::TextDone{std::move(key), json_str(block, "text"), false};
        co_await emit(shared, std::move(out));
      }
    } else if (type == "thinking") {
      if (parent) continue;
      auto text = json_str(block, "thinking");
      // Empty thinking text is sent as absent, while the event itself still goes out to close the
      // block.
      if (text && text->empty()) text.reset();
      ProviderEvent out = event::TextDone{std::move(key), std::move(text), true};
      co_await emit(shared, std::move(out));
    } else if (type == "tool_use") {
      const std::string call_id = text_or_empty(block, "id");
      const std::string name = text_or_empty(block, "name");
      const json::Value* found = block.find("input");
      const json::Value input = found ? *found : json::Value();
      if (name == "TodoWrite") {
        {
          std::lock_guard lock(shared.turn_mutex);
          // The id is remembered even when the list cannot be parsed. No ToolStarted is emitted
          // for this call, so user_message must recognize its result and skip it, or a
          // ToolFinished would appear without a start.
          shared.turn.todo_call_ids.insert(call_id);
        }
        if (auto items = todos(input)) {
          ProviderEvent out = event::TodosChanged{std::move(*items)};
          co_await emit(shared, std::move(out));
        }
        continue;
      }
      protocol::ToolDetail detail = tool_detail(name, input);
      {
        std::lock_guard lock(shared.turn_mutex);
        // Stores a copy, and must come before the move into the ToolCall below. It is stored
        // before ToolStarted is emitted, so the detail is in place for whatever follows.
        shared.turn.tool_details.insert_or_assign(call_id, detail);
      }
      protocol::ToolCall call{.call_id = call_id,
                              .name = name,
                              .status = protocol::ToolStatus::kRunning,
                              .detail = std::move(detail),
                              .error = std::nullopt,
                              .parent_call_id = parent};
      ProviderEvent out = event::ToolStarted{std::move(call)};
      co_await emit(shared, std::move(out));
    }
  }
}

Task<void> user_message(const json::Value& message, ClaudeShared& shared) {
  const json::Value* content = json_pointer(message, "/message/content");
  if (!content || !content->is_array()) co_return;
  for (const json::Value& block : *content->if_array()) {
    if (text_or_empty(block, "type") != "tool_result") continue;
    const std::string call_id = text_or_empty(block, "tool_use_id");
    std::optional<protocol::ToolDetail> detail;
    bool was_todo = false;
    {
      std::lock_guard lock(shared.turn_mutex);
      if (auto found = shared.turn.tool_details.find(call_id); found != shared.turn.tool_details.end()) {
        // The detail is moved out and its entry erased, so the map holds only calls still waiting
        // for a result. A second result for the same id would be reported without detail.
        detail = std::move(found->second);
        shared.turn.tool_details.erase(found);
      }
      was_todo = shared.turn.todo_call_ids.erase(call_id) > 0;
    }
    if (was_todo) continue;
    const json::Value* is_error_member = block.find("is_error");
    // A missing or non-boolean "is_error" counts as success.
    const bool is_error = is_error_member && is_error_member->if_bool() && *is_error_member->if_bool();
    std::optional<std::string> text;
    if (const json::Value* result = block.find("content")) text = content_text(*result);

    std::optional<std::string> task_id;
    // The task id named in the message itself is preferred; the search of task_calls below is the
    // fallback, and goes through the entries because the map is keyed by task, not by tool call.
    if (const json::Value* id = json_pointer(message, "/tool_use_result/backgroundTaskId"); id && id->is_string())
      task_id = *id->if_string();
    if (!task_id) {
      std::lock_guard lock(shared.turn_mutex);
      for (const auto& [task, tool_use] : shared.turn.task_calls) {
        if (tool_use == call_id) {
          task_id = task;
          break;
        }
      }
    }
    if (task_id) {
      // A task already announced by task_started can be announced again here, this time with the
      // output path found in the result text, so receivers must accept the same task id twice. The
      // command has to be read before detail is moved from below.
      event::BackgroundTaskStarted started{*task_id, command_of(detail ? &*detail : nullptr),
                                           text ? background_output_path(*text) : std::nullopt};
      co_await emit(shared, std::move(started));
    }
    std::optional<protocol::ToolDetail> finished_detail;
    if (detail) finished_detail = with_output(std::move(*detail), text);
    // The text is passed as output in both cases and repeated as the error only for a failed call.
    event::ToolFinished finished{call_id, text, is_error ? text : std::nullopt, std::move(finished_detail),
                                 is_error ? protocol::ToolStatus::kFailed : protocol::ToolStatus::kCompleted};
    co_await emit(shared, std::move(finished));
  }
}

// Picks the first source present: "result", then the "errors" array, then "subtype". Entries that
// are not strings are skipped, so ["a", 5, "b"] gives "a; b".
std::optional<std::string> failure_text(const json::Value& message) {
  if (auto result = json_str(message, "result")) return result;
  if (const json::Value* errors = message.find("errors"); errors && errors->is_array()) {
    std::string joined;
    bool any = false;
    for (const json::Value& error : *errors->if_array()) {
      if (!error.is_string()) continue;
      if (any) joined += "; ";
      joined += *error.if_string();
      any = true;
    }
    return joined;
  }
  return json_str(message, "subtype");
}

Task<void> result_message(const json::Value& message, ClaudeShared& shared) {
  protocol::ClaudeCostBaseline baseline;
  ObservedResult observed;
  bool was_interrupted = false;
  {
    std::lock_guard lock(shared.turn_mutex);
    ClaudeTurnState& turn = shared.turn;
    if (!turn.cost_baseline) turn.cost_baseline = cost_baseline_for_session("", false, std::nullopt);
    // Must run before any turn state is touched: a replayed result leaves here as a duplicate, and
    // would otherwise mark a running turn as ended and clear its block counters.
    observed = observe_result(*turn.cost_baseline, message);
    // Claude Code repeats results (a resumed session replays them): one is handled once.
    if (observed.kind == ObservedResult::Kind::kDuplicate) co_return;
    // Copied under the lock because the event is emitted after the lock is released.
    baseline = *turn.cost_baseline;
    turn.turn_active = false;
    turn.init_seen = false;
    turn.interrupt_pending = false;
    turn.block_counts.clear();
    was_interrupted = std::exchange(turn.interrupt_requested, false);
  }
  ProviderEvent kept = event::CostBaseline{std::move(baseline)};
  co_await emit(shared, std::move(kept));
  // Open permission requests are withdrawn before TurnEnded goes out, so none is left open after
  // the turn it belongs to.
  co_await resolve_all_permissions(shared);

  const json::Value* is_error_member = message.find("is_error");
  const bool is_error = is_error_member && is_error_member->if_bool() && *is_error_member->if_bool();
  protocol::TurnSummary summary;
  // A denial that asked to stop ends the turn with "aborted_tools".
  if (was_interrupted || json_str(message, "terminal_reason") == "aborted_tools") {
    summary.outcome = protocol::TurnOutcome::kInterrupted;
  } else if (!is_error && json_str(message, "subtype") == "success") {
    summary.outcome = protocol::TurnOutcome::kCompleted;
  } else {
    summary.outcome = protocol::TurnOutcome::kFailed;
    auto text = failure_text(message);
    summary.error = text ? outdated_cli_message(*text) : std::string("turn failed");
  }
  summary.duration_ms = unsigned_field(&message, "duration_ms");
  const json::Value* usage = message.find("usage");
  summary.input_tokens = unsigned_field(usage, "input_tokens");
  summary.output_tokens = unsigned_field(usage, "output_tokens");
  summary.cache_read_tokens = unsigned_field(usage, "cache_read_input_tokens");
  summary.cache_write_tokens = unsigned_field(usage, "cache_creation_input_tokens");
  // Only a counted result sets a cost. Otherwise the field is not assigned, which keeps an unknown
  // cost apart from a cost of zero.
  if (observed.kind == ObservedResult::Kind::kCounted) summary.cost_usd = observed.delta;
  ProviderEvent out = event::TurnEnded{std::move(summary)};
  co_await emit(shared, std::move(out));
}

Task<void> rate_limit_event(const json::Value& message, ClaudeShared& shared) {
  const json::Value* info = message.find("rate_limit_info");
  // Other statuses are ignored; only a rejected request produces the notice.
  if (!info || json_str(*info, "status") != "rejected") co_return;
  std::string text = "Usage limit reached";
  if (const json::Value* resets = info->find("resetsAt")) {
    if (auto seconds = resets->if_i64()) {
      std::int64_t ms = 0;
      // Converts seconds to milliseconds, so 1700000000 becomes "; reset_at=1700000000000". Signed
      // overflow is undefined in C++, hence the checked multiplication; a value too large for 64
      // bits is clamped to the limit on its own side of zero.
      if (__builtin_mul_overflow(*seconds, std::int64_t{1000}, &ms))
        ms = *seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
      text += "; reset_at=" + std::to_string(ms);
    }
  }
  ProviderEvent out = event::Notice{"rate_limited", std::move(text), NoticeLevel::kWarning};
  co_await emit(shared, std::move(out));
}

}  // namespace

// Trimming matters when "error" is missing: the text then ends in a space, which is removed to
// leave "Retrying the API request".
std::string api_retry_text(const json::Value& message) {
  const std::string text = "Retrying the API request " + text_or_empty(message, "error");
  return std::string(text::trim(text));
}

Task<void> emit(ClaudeShared& shared, ProviderEvent event) { return internal::emit_unless_disowned(shared, std::move(event)); }

// The task id is the one required field; without it the caller skips the task. A missing
// description becomes empty.
std::optional<BackgroundTaskBrief> task_brief(const json::Value& task) {
  auto task_id = json_str(task, "task_id");
  if (!task_id) return std::nullopt;
  return BackgroundTaskBrief{*task_id, text_or_empty(task, "description"),
                             std::string(task_kind(text_or_empty(task, "task_type")))};
}

// Messages with no "type" or an unlisted one are ignored, so new kinds of message do not stop the
// reader. Each awaited handler finishes before the next message is read.
Task<void> parse_event(const json::Value& message, const ClaudeSession& session) {
  ClaudeShared& shared = *session.shared;
  const std::string* type = message.find_string("type");
  if (!type) co_return;
  if (*type == "system") {
    co_await system_message(message, session);
  } else if (*type == "stream_event") {
    co_await stream_event(message, shared);
  } else if (*type == "assistant") {
    co_await assistant_message(message, shared);
  } else if (*type == "user") {
    co_await user_message(message, shared);
  } else if (*type == "result") {
    co_await result_message(message, shared);
  } else if (*type == "rate_limit_event") {
    co_await rate_limit_event(message, shared);
  } else if (*type == "control_response") {
    deliver_control_response(shared, message);
  } else if (*type == "control_request") {
    co_await handle_control_request(message, session);
  } else if (*type == "control_cancel_request") {
    co_await handle_cancel_request(message, shared);
  }
}

// The parameters are taken by value so that the coroutine owns them: the process and shared state
// stay alive while it is suspended, even if its starter has let go of them.
Task<void> stdout_reader(process::AgentOutput output, std::shared_ptr<process::AgentProcess> process,
                         std::shared_ptr<ClaudeShared> shared) {
  const ClaudeSession session(process, shared);
  for (;;) {
    auto message = co_await internal::next_message(output, kStreamLog, "claude");
    // Reading stops when either the outer or the inner result is empty; both must be checked
    // before the double dereference below.
    if (!message || !*message) break;
    co_await parse_event(**message, session);
  }

  auto exiting = process->wait_exit();
  auto report = co_await std::move(exiting);
  // A start waiting on initialize learns why the program ended.
  fail_pending_controls(*shared, report ? "provider process exited: " + *report : std::string("provider process exited"));
  // Comes after the pending controls are failed. A start still waiting for its initialize answer
  // could not finish otherwise, since the loop that delivers answers has ended, and this wait
  // would hang with it.
  co_await wait_for_start(*shared);
  bool was_mid_turn = false;
  {
    std::lock_guard lock(shared->turn_mutex);
    // Still true only if an init opened a turn that no result closed; emit_exit is told so below.
    // Clearing it leaves the shared state without an active turn once the process is gone.
    was_mid_turn = std::exchange(shared->turn.turn_active, false);
  }
  co_await resolve_all_permissions(*shared);
  auto ending = internal::emit_exit(*shared, was_mid_turn, std::move(report), "Claude Code exited mid-turn");
  co_await std::move(ending);
}

}  // namespace yw::agent::claude
