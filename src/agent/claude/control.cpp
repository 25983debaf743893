/*
 * Each outgoing request registers a sender under a fresh id in `pending_controls`, writes its line
 * and then waits on a channel with one slot. The reading side looks the sender up by the id in
 * Claude Code's answer and passes the outcome through it. Whoever takes the entry out of the map
 * settles the request, so an answer, a timeout and a shutdown cannot settle it twice.
 * `pending_mutex` guards the map and is released before a coroutine suspends or an outcome is
 * sent.
 */
#include "agent/claude/control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "agent/internal/deadline.hpp"

namespace yw::agent::claude {

namespace asio = boost::asio;
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ControlOutcome)>;

class ControlReplySender {
 public:
  explicit ControlReplySender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ControlReplySender(const ControlReplySender&) = delete;
  ControlReplySender& operator=(const ControlReplySender&) = delete;
  // Unanswered, the waiter learns that no answer will come. An answer already sent stays
  // in the channel's buffer: closing would throw it away.
  ~ControlReplySender() {
    if (!sent_) channel_->close();
  }
  // `try_send` does not wait: the channel's one free slot takes the outcome even when the waiter
  // has not started to receive.
  void send(ControlOutcome outcome) { sent_ = channel_->try_send(boost::system::error_code(), std::move(outcome)); }

 private:
  std::shared_ptr<ReplyChannel> channel_;
  bool sent_ = false;
};

ClaudeShared::~ClaudeShared() = default;

// `fetch_add` returns the count before the increment, so concurrent callers get different ids.
std::string ClaudeShared::next_request_id() { return "yw-" + std::to_string(request_counter.fetch_add(1)); }

namespace {

// Finding and erasing under one lock lets only one of two racing callers get the sender. Null
// means the id is unknown or already settled.
std::shared_ptr<ControlReplySender> take_pending(ClaudeShared& shared, const std::string& id) {
  std::lock_guard lock(shared.pending_mutex);
  auto found = shared.pending_controls.find(id);
  if (found == shared.pending_controls.end()) return nullptr;
  auto sender = std::move(found->second);
  shared.pending_controls.erase(found);
  return sender;
}

// A closed channel arrives here as an error code instead of an exception and becomes nullopt. That
// keeps "no answer will come" apart from an outcome that holds Claude Code's error.
Task<std::optional<ControlOutcome>> receive(std::shared_ptr<ReplyChannel> channel) {
  auto [ec, outcome] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<ControlOutcome>(std::move(outcome));
}

}  // namespace

Task<Result<json::Value>> control_request(const ClaudeSession& session, json::Value request) {
  ClaudeShared& shared = *session.shared;
  // The coroutine holds its own reference, so `shared` stays valid across the awaits below.
  auto keep = session.shared;
  std::string id = shared.next_request_id();
  auto channel = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(shared.pending_mutex);
    // The map gets the only reference to the sender, so dropping the entry without sending closes
    // the channel and wakes the waiter.
    shared.pending_controls.insert_or_assign(id, std::make_shared<ControlReplySender>(channel));
  }
  const json::Value line = json::Object{{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}};
  auto written = co_await session.process->write_line(json::to_text(line));
  if (!written) {
    take_pending(shared, id);
    co_return std::unexpected(std::move(written.error()));
  }
  // The result has three layers: empty outside when the time ran out, empty inside when the
  // channel closed, and innermost either the value or Claude Code's error text. They must be
  // tested in this order before the triple dereference.
  auto answer = co_await internal::within(shared.control_limit, receive(channel));
  if (!answer) {
    // With the entry gone, an answer that arrives late finds no sender and is dropped.
    take_pending(shared, id);
    co_return fail("Claude Code did not answer within " + std::to_string(shared.control_limit.count() / 1000) + "s");
  }
  if (!*answer) co_return fail("Claude Code exited before answering");
  if (!**answer) co_return fail("Claude Code rejected the request: " + (**answer).error());
  co_return std::move(***answer);
}

Task<Result<void>> set_permission_mode(const ClaudeSession& session, protocol::AccessMode mode) {
  json::Value request = json::Object{{"subtype", "set_permission_mode"}, {"mode", cli_mode(mode)}};
  auto answer = co_await control_request(session, std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The lock is taken after the last await, so it is not held while the coroutine is suspended.
  std::lock_guard lock(session.shared->turn_mutex);
  session.shared->turn.access_mode = mode;
  co_return Result<void>();
}

Task<Result<void>> send_control_response(process::AgentProcess& process, std::string request_id,
                                         ControlOutcome outcome) {
  json::Object response;
  if (outcome) {
    response = json::Object{{"subtype", "success"}, {"request_id", std::move(request_id)}, {"response", std::move(*outcome)}};
  } else {
    response = json::Object{{"subtype", "error"}, {"request_id", std::move(request_id)}, {"error", std::move(outcome.error())}};
  }
  const json::Value line = json::Object{{"type", "control_response"}, {"response", std::move(response)}};
  co_return co_await process.write_line(json::to_text(line));
}

void deliver_control_response(ClaudeShared& shared, const json::Value& message) {
  const json::Value* response = message.find("response");
  if (!response || !response->is_object()) return;
  const std::string* id = response->find_string("request_id");
  if (!id) return;
  auto sender = take_pending(shared, *id);
  if (!sender) return;
  const std::string* subtype = response->find_string("subtype");
  if (subtype && *subtype == "success") {
    const json::Value* value = response->find("response");
    // A success without a "response" value still answers the request, with a null value.
    sender->send(value ? *value : json::Value());
  } else {
    // A missing subtype, or one other than "success", counts as a rejection.
    const std::string* error = response->find_string("error");
    sender->send(std::unexpected(error ? *error : std::string("unknown error")));
  }
}

void fail_pending_controls(ClaudeShared& shared, std::string_view error) {
  std::map<std::string, std::shared_ptr<ControlReplySender>> taken;
  {
    std::lock_guard lock(shared.pending_mutex);
    // Swapping the map out lets the sends run without the lock. A request registered after the
    // swap is not failed by this call.
    taken.swap(shared.pending_controls);
  }
  for (auto& [id, sender] : taken) sender->send(std::unexpected(std::string(error)));
}

}  // namespace yw::agent::claude
