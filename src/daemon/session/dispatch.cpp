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
  struct Owned {
    std::string text;
    std::shared_ptr<Held> held;
  };
  auto owned = std::make_shared<Owned>(Owned{std::move(text), std::move(held)});
  return outgoing.try_send(std::shared_ptr<const std::string>(owned, &owned->text));
}

// A reply value's frame; the value goes before the frame waits for room.
Task<WrittenOutcome> write_value(const RequestContext& context, std::uint64_t id, json::Value result) {
  ReplyWriter writer(context, id);
  json::append_text(writer.text(), result);
  result = {};
  auto finishing = writer.finish();
  co_return co_await std::move(finishing);
}

}  // namespace

Task<bool> handle_request(std::shared_ptr<const Road> road, std::shared_ptr<RequestContext> context,
                          std::shared_ptr<Outgoing> outgoing, std::string text,
                          [[maybe_unused]] std::shared_ptr<const void> hold) {
  // `hold` stays in the coroutine's frame until the reply is queued.
  auto frame = protocol::RequestFrame::parse(text);
  std::string().swap(text);  // its storage goes now: assigning `{}` keeps it
  if (!frame)
    co_return send_frame(*outgoing, protocol::ServerFrame(protocol::ServerFrame::Error{
                                        0, protocol::RpcError::malformed_request(frame.error().message())}));
  const std::uint64_t id = frame->id;
  auto dispatching = dispatch(*road, *context, std::move(*frame));
  Outcome outcome = co_await std::move(dispatching);
  if (!outcome) co_return send_frame(*outgoing, protocol::ServerFrame(protocol::ServerFrame::Error{id, outcome.error()}));
  WrittenOutcome written;
  if (auto* value = std::get_if<json::Value>(&*outcome)) {
    auto writing = write_value(*context, id, std::move(*value));
    written = co_await std::move(writing);
  } else {
    written = std::move(std::get<WrittenReply>(*outcome));
  }
  // A refusal for want of room is small and queued without.
  if (!written) co_return send_frame(*outgoing, protocol::ServerFrame(protocol::ServerFrame::Error{id, std::move(written.error())}));
  co_return queue_held(*outgoing, std::move(written->frame), std::move(written->held));
}

}  // namespace yw::daemon::session
