// reply_writer.hpp: the one writer of a response frame: its envelope around the result, and
// its room among the replies in flight (larger than the whole bound: too large; no room within
// the wait: busy; the room kept is the frame's size).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio_fwd.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/handlers.hpp"
#include "protocol/frames.hpp"

namespace yw::daemon::session {

// The refusals of a reply that finds no room among the replies in flight.
inline constexpr std::string_view kRepliesBusy = "the service is busy sending other replies; try again";
inline constexpr std::string_view kReplyTooLarge = "the reply is too large to send";
// The refusals as they are answered, with the code that lets the client try again; too large
// says the reply's size.
protocol::RpcError replies_busy();
protocol::RpcError reply_too_large(std::size_t bytes);

// Writes the response to request `id`: the result's JSON goes at the end of `text()`, then
// `finish` closes the frame and fits it into its room. Without a bound on the replies in
// flight (`context.replies` none) nothing is taken.
class ReplyWriter {
 public:
  ReplyWriter(const RequestContext& context, std::uint64_t id);

  // Takes `bytes` of room before the result is written, for a reply whose sources and text
  // live together for a while; what the frame does not use goes back when it is finished.
  Task<std::expected<void, protocol::RpcError>> reserve(std::size_t bytes);
  // The frame so far, the envelope's start written: the result is appended here.
  std::string& text() { return reply_.frame; }
  // The whole frame with the room it holds, or the refusal for want of room.
  Task<WrittenOutcome> finish();

 private:
  std::shared_ptr<ByteBudget> replies_;
  std::chrono::milliseconds wait_;
  WrittenReply reply_;
};

}  // namespace yw::daemon::session
