/*
 * Matches outgoing JSON-RPC requests to their answers by a numeric id and turns incoming lines
 * into answers, session updates, permission requests or refusals. A request parks a sender in the
 * shared pending map and suspends; the read loop finds that sender when the answer's line arrives
 * and wakes it. Two mutexes split the shared state, one for the pending map and one for the turn's
 * fields, and neither is held across a co_await here. The read loop and the turn task can both see
 * a turn end, and the turn_running flag decides which one reports it.
 */
#include "agent/acp/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "agent/acp/updates.hpp"
#include "agent/json_helpers.hpp"
#include "agent/internal/message_reader.hpp"
#include "agent/internal/pending_replies.hpp"
#include "agent/internal/reply_slot.hpp"
#include "agent/internal/start_gate.hpp"
#include "agent/rpc_id.hpp"
#include "core/log.hpp"

namespace yw::agent::acp {
namespace {

namespace asio = boost::asio;
using protocol::TurnOutcome;

constexpr std::string_view kLog = "yw_agent::acp";

Task<AcpReply> exchange(std::shared_ptr<AcpShared> shared, std::shared_ptr<process::AgentProcess> process,
                        std::string method, json::Value params) {
  // The atomic increment gives concurrent requests different ids, so answers may come back in any
  // order.
  const std::uint64_t id = shared->next_id.fetch_add(1);
  auto slot = internal::make_reply_slot<AcpReply>(co_await asio::this_coro::executor);
  {
    // The sender is in the map before the line is written; otherwise a fast answer could reach
    // deliver_answer first, find nobody waiting and be dropped.
    std::lock_guard lock(shared->pending_mutex);
    shared->pending.insert_or_assign(id, std::move(slot.sender));
  }
  internal::PendingEntry entry(shared, id);
  json::Value line =
      json::Object{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  auto written = co_await process->write_line(json::to_text(line));
  if (!written) co_return std::unexpected(AcpRpcError{.code = 0, .message = method + ": " + written.error().full()});

  auto outcome = co_await internal::await_reply(slot.receiver, shared->request_limit);
  // There are three outcomes: an answer, a slot closed without one, and otherwise the time limit.
  // An agent error keeps its code and gains the method, so code -32000 with "no session" from
  // session/new becomes "session/new: no session". Failures raised on this side carry code 0.
  if (auto* reply = std::get_if<AcpReply>(&outcome)) {
    if (*reply) co_return std::move(*reply);
    co_return std::unexpected(AcpRpcError{.code = reply->error().code, .message = method + ": " + reply->error().message});
  }
  if (std::holds_alternative<internal::SlotClosed>(outcome))
    co_return std::unexpected(
        AcpRpcError{.code = 0, .message = method + ": the agent exited (" + process->recent_stderr() + ")"});
  co_return std::unexpected(AcpRpcError{.code = 0, .message = no_answer_text(method, shared->request_limit)});
}

// An answer whose id cannot be read, or for which no sender is waiting, is dropped without a log
// line.
void deliver_answer(AcpShared& shared, const json::Value& message) {
  const std::optional<std::uint64_t> id = answer_id(message.find("id"));
  if (!id) return;
  auto sender = internal::take_pending(shared, *id);
  if (!sender) return;
  const json::Value* error = message.find("error");
  // An explicit "error": null counts as success. A real error without a message text is reported
  // as its whole JSON, and a missing or non-integer code becomes 0.
  if (error && !error->is_null()) {
    const json::Value* code = error->find("code");
    const std::string* text = error->find_string("message");
    sender->answer(std::unexpected(AcpRpcError{.code = code ? code->if_i64().value_or(0) : 0,
                                               .message = text ? *text : json::to_text(*error)}));
    return;
  }
  sender->answer(member_or_null(message, "result"));
}

// Answers with JSON-RPC's "method not found" code, so the agent is not left waiting for a reply. A
// failed write is only logged, and the reader carries on.
Task<void> refuse_request(process::AgentProcess& process, json::Value id, const std::string& method) {
  json::Value reply = json::Object{
      {"error", json::Object{{"code", -32601}, {"message", "yarro-wells does not offer " + method}}},
      {"id", std::move(id)},
      {"jsonrpc", "2.0"}};
  auto written = co_await process.write_line(json::to_text(reply));
  if (!written) log::debug(kLog, "acp: refusal not written: " + written.error().full());
}

// A missing or unsuitable count stays empty instead of becoming 0, which lets await_turn tell "not
// reported" from "none used".
std::optional<std::uint64_t> usage_count(const json::Value& usage, std::string_view key) {
  const json::Value* value = usage.find(key);
  return value ? value->if_u64() : std::nullopt;
}

}  // namespace

Task<AcpReply> request(std::shared_ptr<AcpShared> shared, std::shared_ptr<process::AgentProcess> process,
                       std::string_view method, json::Value params) {
  // Not a coroutine itself: the method text is copied before the caller's literal is left behind.
  return exchange(std::move(shared), std::move(process), std::string(method), std::move(params));
}

Task<Result<void>> send_result(process::AgentProcess& process, json::Value id, json::Value result) {
  json::Value line = json::Object{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  co_return co_await process.write_line(json::to_text(line));
}

// The presence of two members sorts the message: no method means an answer, a method without an id
// is a notification, and both together are a request that needs a reply. An id that is present but
// null still counts as present.
Task<void> handle_message(AcpShared& shared, process::AgentProcess& process, json::Value message) {
  const std::string* method_text = message.find_string("method");
  const json::Value* id = message.find("id");
  if (!method_text) {
    if (id) deliver_answer(shared, message);
    co_return;
  }
  const std::string method = *method_text;
  if (!id) {
    if (method != "session/update") co_return;
    {
      // The agent replays a loaded conversation; the timeline has it already.
      std::lock_guard lock(shared.state_mutex);
      // The lock ends with this block, before handle_update is awaited, so the state mutex is not
      // held while the coroutine is suspended.
      if (shared.state.loading) co_return;
    }
    const json::Value* update = json_pointer(message, "/params/update");
    json::Value value = update ? *update : json::Value();
    co_await handle_update(shared, value);
    co_return;
  }
  json::Value rpc_id = *id;
  json::Value params = member_or_null(message, "params");
  if (method == "session/request_permission") {
    co_await handle_permission_request(shared, process, std::move(rpc_id), std::move(params));
    co_return;
  }
  co_await refuse_request(process, std::move(rpc_id), method);
}

Task<void> read_loop(process::AgentOutput output, std::shared_ptr<AcpShared> shared,
                     std::shared_ptr<process::AgentProcess> process) {
  bool refused = false;  // the output ended on an error, which the exit report names
  for (;;) {
    auto message = co_await internal::next_message(output, kLog, "acp");
    if (!message || !*message) {
      // An error from the reader sets the flag; a plain end of output leaves it false, and waiting
      // requests then get the generic text.
      refused = !message;
      break;
    }
    co_await handle_message(*shared, *process, std::move(**message));
  }

  auto exiting = process->wait_exit();
  // The exit is awaited before the pending requests are failed because its text may become their
  // error. They in turn are failed before the start gate is awaited: a start suspended on a
  // request would otherwise keep the gate waiting until that request's time limit.
  std::optional<std::string> exit = co_await std::move(exiting);
  // A prompt waiting for its answer ends the turn with this: it says why when we stopped it.
  internal::fail_all_pending(
      *shared, AcpRpcError{.code = 0, .message = refused && exit ? *exit : std::string("agent process exited")});
  // A start still running learns of the end from its request above; its outcome comes first.
  if (shared->start_gate) co_await shared->start_gate->wait();
  // The prompt's turn task, woken above, takes the flag too: only one of us ends the turn.
  bool running = false;
  {
    std::lock_guard lock(shared->state_mutex);
    // Reading and clearing happen in one step under the lock, so only one side sees true. If
    // await_turn got here first, this yields false and the exit is reported without a turn to end.
    running = std::exchange(shared->state.turn_running, false);
  }
  co_await resolve_permissions(*shared);
  if (running) co_await close_stream(*shared);
  auto ending = internal::emit_exit(*shared, running, std::move(exit), "the agent exited mid-turn");
  co_await std::move(ending);
}

Task<void> await_turn(std::shared_ptr<AcpShared> shared, internal::ReplyReceiver<AcpReply> reply) {
  std::optional<AcpReply> received = co_await internal::await_reply(std::move(reply));
  // A slot closed without an answer is turned into an ordinary error, so the code below has a
  // single failure path.
  AcpReply answer = received ? std::move(*received)
                             : AcpReply(std::unexpected(AcpRpcError{.code = 0, .message = "agent exited"}));
  co_await close_stream(*shared);

  bool running = false, interrupted = false;
  std::optional<AcpTurnUsage> chunk_usage;
  std::optional<double> cost;
  std::optional<std::uint64_t> duration_ms;
  {
    std::lock_guard lock(shared->state_mutex);
    AcpState& s = shared->state;
    // The per-turn fields are taken and reset under the same lock even when the reader has already
    // ended the turn, so an old interrupt, usage or start time does not leak into the next one.
    running = std::exchange(s.turn_running, false);
    // The agent's cost is a running total, so the turn's share is the difference: 0.50 at the
    // start and 0.75 now gives 0.25. A total that dropped gives 0, and if either figure is missing
    // the cost stays empty.
    if (s.cost_total && s.cost_at_turn_start) cost = std::max(0.0, *s.cost_total - *s.cost_at_turn_start);
    interrupted = std::exchange(s.interrupt_requested, false);
    chunk_usage = std::exchange(s.turn_usage, std::nullopt);
    if (auto started = std::exchange(s.turn_started_at, std::nullopt)) {
      const auto elapsed = std::chrono::steady_clock::now() - *started;
      duration_ms = elapsed.count() < 0
                        ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
  }
  co_await resolve_permissions(*shared);
  if (!running) co_return;  // the reader ended this turn when the output ended

  protocol::TurnSummary summary;
  summary.duration_ms = duration_ms;
  summary.cost_usd = cost;
  if (!answer) {
    // After a requested interrupt, a failed prompt is the expected end, so it is reported as
    // interrupted and without an error text.
    summary.outcome = interrupted ? TurnOutcome::kInterrupted : TurnOutcome::kFailed;
    if (!interrupted) summary.error = answer.error().message;
  } else {
    const std::optional<std::string> stop = json_str(*answer, "stopReason");
    // The stop reason can override this default: a refusal is a failure even after an interrupt,
    // and "cancelled" is an interruption even if none was requested here. The two limit reasons
    // keep the default and add a warning, emitted before TurnEnded. Other reasons, or none, change
    // nothing.
    const TurnOutcome usual = interrupted ? TurnOutcome::kInterrupted : TurnOutcome::kCompleted;
    summary.outcome = usual;
    if (stop == "refusal") {
      summary.outcome = TurnOutcome::kFailed;
      summary.error = "The agent refused to continue";
    } else if (stop == "cancelled") {
      summary.outcome = TurnOutcome::kInterrupted;
    } else if (stop == "max_tokens" || stop == "max_turn_requests") {
      ProviderEvent notice = event::Notice{.code = "turn_limit",
                                           .text = "The agent stopped early (" + *stop + ")",
                                           .level = protocol::NoticeLevel::kWarning};
      co_await emit(*shared, std::move(notice));
    }
    if (const json::Value* usage = answer->find("usage"); usage && usage->is_object()) {
      summary.input_tokens = usage_count(*usage, "inputTokens");
      summary.output_tokens = usage_count(*usage, "outputTokens");
    }
  }
  // An agent whose result carries no usage may have reported it in a message chunk.
  if (chunk_usage && !summary.input_tokens && !summary.output_tokens) {
    summary.input_tokens = chunk_usage->input;
    summary.output_tokens = chunk_usage->output;
    summary.cache_read_tokens = chunk_usage->cache_read;
  }
  ProviderEvent ended = event::TurnEnded{.summary = std::move(summary)};
  co_await emit(*shared, std::move(ended));
}

}  // namespace yw::agent::acp
