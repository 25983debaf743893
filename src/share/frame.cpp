/*
 * Carries messages over a byte stream as frames: a four-byte length, highest byte first, then that
 * many bytes of JSON text. send_frame encodes a message and writes it; read_frame reads the
 * header, checks the length, reads the body and decodes it. A stream that ends between two frames
 * gives an empty optional, while one that ends inside a frame is a failure.
 */
#include "share/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>

#include <fmt/format.h>

#include "json/record.hpp"

namespace yw::share {

namespace {

FrameRead failed(std::string message, bool frame_error) {
  return std::unexpected(FrameFailure{Error(std::move(message)), frame_error});
}

// Exactly `buffer.size()` bytes; false when the stream ended first.
Task<Result<bool>> read_exact(p2p::ByteSource& source, std::span<std::uint8_t> buffer, std::size_t& got) {
  // Tells the caller how far the read came, which separates an end before the first byte from one
  // part way through.
  got = 0;
  while (got < buffer.size()) {
    // A read may give fewer bytes than asked for, so the next one goes on where this one stopped.
    auto n = co_await source.read(buffer.subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_frame(const protocol::Wire& message) {
  std::vector<std::uint8_t> out(4);
  std::string payload;
  payload.reserve(128);
  json::append_text(payload, message);
  if (payload.size() > kSendLimit) return fail(fmt::format("frame too large ({} bytes)", payload.size()));
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Highest byte first, whatever the machine's own order: a payload of 300 bytes gives 0, 0, 1,
  // 44.
  out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
         static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<protocol::Wire> decode_message(std::string_view payload) {
  auto message = json::read_text<protocol::Wire>(payload);
  if (!message) return fail("invalid shared frame: " + message.error().text());
  return std::move(*message);
}

Task<Result<void>> send_frame(p2p::ByteSink& sink, const protocol::Wire& message) {
  auto frame = encode_frame(message);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  // Awaited here, so that frame stays alive until the write is done.
  co_return co_await sink.write_all(*frame);
}

Task<FrameRead> read_frame(p2p::ByteSource& source, std::size_t limit) {
  std::array<std::uint8_t, 4> header{};
  std::size_t got = 0;
  auto whole = co_await read_exact(source, header, got);
  if (!whole) co_return std::unexpected(FrameFailure{std::move(whole.error())});
  if (!*whole) {
    // No byte of a header had come, so the other side ended between frames; one to three bytes
    // mean a broken frame.
    if (got == 0) co_return std::optional<protocol::Wire>{};
    co_return failed("unexpected end of stream", false);
  }
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Checked before the buffer is allocated, so the length a peer announces cannot claim more
  // memory than limit. A length of zero is refused too.
  if (length == 0 || length > limit) co_return failed(fmt::format("frame of {} bytes (limit {})", length, limit), true);
  std::vector<std::uint8_t> payload(length);
  auto body = co_await read_exact(source, payload, got);
  if (!body) co_return std::unexpected(FrameFailure{Error("frame cut short", std::move(body.error()))});
  if (!*body) co_return std::unexpected(FrameFailure{Error("frame cut short", Error("unexpected end of stream"))});
  auto message = decode_message(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  // The frame came whole but its text is no message, so frame_error is true, as for a bad length;
  // a stream that stops inside the header gives false.
  if (!message) co_return failed(message.error().message(), true);
  co_return std::optional<protocol::Wire>(std::move(*message));
}

}  // namespace yw::share
