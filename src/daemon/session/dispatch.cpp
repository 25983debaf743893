#include "daemon/session/dispatch.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/log.hpp"
#include "daemon/session/budget.hpp"
#include "protocol/server_frame.hpp"
#include "store/store.hpp"
#include "daemon/state.hpp"

namespace yw::daemon::session {

namespace {

constexpr std::string_view kDispatchTarget = "yarro_wells::session";

json::Value empty_object() { return json::Value(json::Object{}); }

json::Value one_key(std::string_view key, const json::Value& value) {
  json::Object object;
  object.insert_or_assign(std::string(key), value);
  return json::Value(std::move(object));
}

}  // namespace

Task<Outcome> dispatch(const Road& road, const RequestContext& context, protocol::RequestFrame frame) {
  if (auto refused = check_peer_method(context.peer, frame.method)) co_return std::unexpected(*refused);
  RequestContext gated = context;
  if (context.peer.is_phone()) {
    auto access = authorize_phone_call(context.app->daemon->store, road.verify_approval, context.peer.device_id,
                                       frame.method, frame.params, frame.auth);
    if (!access) co_return std::unexpected(access.error());
    gated.device = std::move(*access);
  }
  const Method* method = find_method(frame.method);
  const ErasedHandler* handler = method ? road.handlers->find(frame.method) : nullptr;
  const ErasedWrittenHandler* written = method && !handler ? road.handlers->find_written(frame.method) : nullptr;
  if (!handler && !written)
    co_return std::unexpected(
        protocol::RpcError{protocol::ErrorCode::kUnknownMethod, "unknown method " + frame.method});
  auto params = protocol::read_params(frame.method, std::move(frame.params));
  if (!params) co_return std::unexpected(protocol::RpcError{protocol::ErrorCode::kBadRequest, params.error().message()});

  if (written) {
    gated.request_id = frame.id;
    auto writing = (*written)(gated, std::move(*params));
    WrittenOutcome reply = co_await std::move(writing);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return Reply(std::move(*reply));
  }
  auto running = (*handler)(gated, std::move(*params));
  Result<json::Value> result = co_await std::move(running);
  if (!result) co_return std::unexpected(error_reply(result.error()));
  switch (method->reply) {
    case ReplyKind::kEmpty: co_return Reply(empty_object());
    case ReplyKind::kQueued: co_return Reply(one_key("queued", *result));
    case ReplyKind::kApplied: co_return Reply(one_key("applied", *result));
    case ReplyKind::kHealth:
      // The handler answers whether the phone seals with version 2.
      if (result->if_bool() && *result->if_bool()) co_return Reply(one_key("seal_v2", json::Value(true)));
      co_return Reply(empty_object());
    case ReplyKind::kResult:
    case ReplyKind::kAwayStatus: co_return Reply(std::move(*result));
  }
  co_return Reply(std::move(*result));
}

protocol::RpcError replies_busy() { return {protocol::ErrorCode::kUnavailable, std::string(kRepliesBusy)}; }

protocol::RpcError reply_too_large(std::size_t bytes) {
  return {protocol::ErrorCode::kUnavailable, std::string(kReplyTooLarge) + " (" + std::to_string(bytes) + " bytes)"};
}

void begin_response(std::string& out, std::uint64_t id) {
  out += R"({"kind":"response","id":)";
  out += std::to_string(id);
  out += R"(,"result":)";
}

void end_response(std::string& out) { out += '}'; }

bool send_frame(Outgoing& outgoing, const protocol::ServerFrame& frame) {
  auto text = json::try_to_text(frame);
  if (!text) {
    log::error(kDispatchTarget, "frame serialization failed: " + text.error().full());
    return false;
  }
  return outgoing.try_send(std::make_shared<const std::string>(std::move(*text)));
}

namespace {

// Queues a reply's text with its hold on the replies' budget, which goes back when the text is
// let go: sent by the writer, or dropped with its connection.
bool queue_held(Outgoing& outgoing, std::string text, std::shared_ptr<Held> held) {
  if (!held) return outgoing.try_send(std::make_shared<const std::string>(std::move(text)));
  held->keep(text.size());
  struct Owned {
    std::string text;
    std::shared_ptr<Held> held;
  };
  auto owned = std::make_shared<Owned>(Owned{std::move(text), std::move(held)});
  return outgoing.try_send(std::shared_ptr<const std::string>(owned, &owned->text));
}

bool send_refusal(Outgoing& outgoing, std::uint64_t id, protocol::RpcError refusal) {
  return send_frame(outgoing, protocol::ServerFrame(protocol::ServerFrame::Error{id, std::move(refusal)}));
}

// A reply waits for room among the replies in flight; a refusal is small and queued without.
Task<bool> send_reply(const RequestContext& context, Outgoing& outgoing, std::uint64_t id, json::Value result) {
  auto text = json::try_to_text(protocol::ServerFrame(protocol::ServerFrame::Response{id, std::move(result)}));
  if (!text) {
    log::error(kDispatchTarget, "frame serialization failed: " + text.error().full());
    co_return false;
  }
  if (!context.replies) co_return queue_held(outgoing, std::move(*text), nullptr);
  if (text->size() > context.replies->total())
    co_return send_refusal(outgoing, id, reply_too_large(text->size()));
  auto held = co_await context.replies->take(text->size(), context.reply_wait);
  if (!held) co_return send_refusal(outgoing, id, replies_busy());
  co_return queue_held(outgoing, std::move(*text), std::move(held));
}

}  // namespace

Task<bool> handle_request(std::shared_ptr<const Road> road, std::shared_ptr<RequestContext> context,
                          std::shared_ptr<Outgoing> outgoing, std::string text,
                          [[maybe_unused]] std::shared_ptr<const void> hold) {
  // `hold` stays in the coroutine's frame until the reply is queued.
  auto frame = protocol::RequestFrame::parse(text);
  text = {};
  if (!frame)
    co_return send_frame(*outgoing, protocol::ServerFrame(protocol::ServerFrame::Error{
                                        0, protocol::RpcError::malformed_request(frame.error().message())}));
  const std::uint64_t id = frame->id;
  auto dispatching = dispatch(*road, *context, std::move(*frame));
  Outcome outcome = co_await std::move(dispatching);
  if (!outcome) co_return send_frame(*outgoing, protocol::ServerFrame(protocol::ServerFrame::Error{id, outcome.error()}));
  if (auto* written = std::get_if<WrittenReply>(&*outcome))
    co_return queue_held(*outgoing, std::move(written->frame), std::move(written->held));
  auto sending = send_reply(*context, *outgoing, id, std::move(std::get<json::Value>(*outcome)));
  co_return co_await std::move(sending);
}

}  // namespace yw::daemon::session
