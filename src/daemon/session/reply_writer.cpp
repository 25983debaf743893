/*
 * Builds one response frame in a single string: the constructor writes the envelope up to the
 * result, the caller appends the result's JSON, and `finish` closes the object and matches the
 * room held to the frame's size. `reserve` is optional and only takes part of that room early.
 */
#include "daemon/session/reply_writer.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/session/budget.hpp"

namespace yw::daemon::session {

protocol::RpcError replies_busy() { return {protocol::ErrorCode::kUnavailable, std::string(kRepliesBusy)}; }

protocol::RpcError reply_too_large(std::size_t bytes) {
  return {protocol::ErrorCode::kUnavailable, std::string(kReplyTooLarge) + " (" + std::to_string(bytes) + " bytes)"};
}

ReplyWriter::ReplyWriter(const RequestContext& context, std::uint64_t id)
    : replies_(context.replies), wait_(context.reply_wait) {
  // The frame as ServerFrame writes a response: the tag first, then id and result.
  std::string& out = reply_.frame;
  out.reserve(128);
  out += R"({"kind":"response","id":)";
  out += std::to_string(id);
  out += R"(,"result":)";
}

Task<std::expected<void, protocol::RpcError>> ReplyWriter::reserve(std::size_t bytes) {
  if (!replies_) co_return std::expected<void, protocol::RpcError>{};
  reply_.held = co_await replies_->take(bytes, wait_);
  if (!reply_.held) co_return std::unexpected(replies_busy());
  co_return std::expected<void, protocol::RpcError>{};
}

Task<WrittenOutcome> ReplyWriter::finish() {
  std::string& out = reply_.frame;
  out += '}';
  if (replies_) {
    // Checked before any wait, since a frame above the whole bound could not fit even with nothing
    // else in flight.
    if (out.size() > replies_->total()) co_return std::unexpected(reply_too_large(out.size()));
    const std::size_t held = reply_.held ? reply_.held->bytes() : 0;
    // With 1000 bytes reserved, a 1500-byte frame takes 500 more; a 600-byte one skips this and
    // `keep` cuts the room to 600. With nothing reserved this branch runs, so `held` is set below.
    if (out.size() > held) {
      auto rest = co_await replies_->take(out.size() - held, wait_);
      if (!rest) co_return std::unexpected(replies_busy());
      if (reply_.held) reply_.held->join(*rest);
      else reply_.held = std::move(rest);
    }
    reply_.held->keep(out.size());
  }
  co_return std::move(reply_);
}

}  // namespace yw::daemon::session
