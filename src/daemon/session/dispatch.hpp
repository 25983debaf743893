// dispatch.hpp: one request's road: the frame is parsed, the gates run, the params record is
// read, the handler is awaited and its reply becomes the response frame, which is offered to
// the connection's outgoing queue without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/asio_fwd.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/handlers.hpp"
#include "daemon/session/method_table.hpp"
#include "daemon/session/reply_writer.hpp"
#include "daemon/session/transport.hpp"
#include "json/value.hpp"
#include "protocol/frames.hpp"

namespace yw::protocol {
struct ServerFrame;
}  // namespace yw::protocol

namespace yw::daemon::session {

// What the road needs beside the request context.
struct Road {
  std::shared_ptr<const Handlers> handlers;
  ApprovalVerifier verify_approval;  // the phone link's; empty: no proof is accepted
  // What replies take together across every connection, from the moment they are written (a
  // page: before its rows are read) until the writer has sent or dropped them; none: no bound.
  std::shared_ptr<ByteBudget> replies;
  // How long a reply waits for room among them before its request fails.
  std::chrono::milliseconds reply_wait = std::chrono::seconds(5);
};

using Reply = std::variant<json::Value, WrittenReply>;
using Outcome = std::expected<Reply, protocol::RpcError>;

Task<Outcome> dispatch(const Road& road, const RequestContext& context, protocol::RequestFrame frame);

// Writes the frame and queues it; false when it could not be written or queued.
bool send_frame(Outgoing& outgoing, const protocol::ServerFrame& frame);

// The body of one request task; true when its reply was queued. `hold` lives as long as the
// task, so whatever it keeps is released once the reply is queued or refused.
Task<bool> handle_request(std::shared_ptr<const Road> road, std::shared_ptr<RequestContext> context,
                          std::shared_ptr<Outgoing> outgoing, std::string text,
                          std::shared_ptr<const void> hold = nullptr);

}  // namespace yw::daemon::session
