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
#include "json/value.hpp"
#include "protocol/frames.hpp"

namespace yw::protocol {
struct ServerFrame;
}  // namespace yw::protocol

namespace yw::daemon::session {

// A connection's outgoing side: a bounded queue of frame texts that senders never wait on.
// Event texts are shared between connections, so a queued frame is a shared text.
class Outgoing {
 public:
  virtual ~Outgoing() = default;
  // False when the queue is full or closed; the text is then dropped.
  virtual bool try_send(std::shared_ptr<const std::string> text) = 0;
};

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

// The refusals of a reply that finds no room among the replies in flight.
inline constexpr std::string_view kRepliesBusy = "the service is busy sending other replies; try again";
inline constexpr std::string_view kReplyTooLarge = "the reply is too large to send";
// The refusals as they are answered, with the code that lets the client try again; too large
// says the reply's size.
protocol::RpcError replies_busy();
protocol::RpcError reply_too_large(std::size_t bytes);

using Reply = std::variant<json::Value, WrittenReply>;
using Outcome = std::expected<Reply, protocol::RpcError>;

// The response frame's text up to its result, and its end: a handler that writes its own
// reply puts the result's JSON between them.
void begin_response(std::string& out, std::uint64_t id);
void end_response(std::string& out);

Task<Outcome> dispatch(const Road& road, const RequestContext& context, protocol::RequestFrame frame);

// Writes the frame and queues it; false when it could not be written or queued.
bool send_frame(Outgoing& outgoing, const protocol::ServerFrame& frame);

// The body of one request task; true when its reply was queued. `hold` lives as long as the
// task, so whatever it keeps is released once the reply is queued or refused.
Task<bool> handle_request(std::shared_ptr<const Road> road, std::shared_ptr<RequestContext> context,
                          std::shared_ptr<Outgoing> outgoing, std::string text,
                          std::shared_ptr<const void> hold = nullptr);

}  // namespace yw::daemon::session
