// frame.hpp: the sharing link's frames: a 32-bit big-endian length, then one message's JSON.
// Its own codec: a length of 0 is never valid, and the limits are the sharing link's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "p2p/frames.hpp"
#include "protocol/share_wire.hpp"

namespace yw::share {

inline constexpr std::size_t kSendLimit = 262'144;
inline constexpr std::size_t kHandshakeLimit = 16'384;
inline constexpr std::size_t kOpenLimit = 262'144;

// The header and the payload, or "frame too large (N bytes)".
Result<std::vector<std::uint8_t>> encode_frame(const protocol::Wire& message);
// The payload as a message, or "invalid shared frame: " and the reader's text.
Result<protocol::Wire> decode_message(std::string_view payload);

struct FrameFailure {
  Error error;
  bool frame_error = false;  // the other computer broke the frame rules
};
using FrameRead = std::expected<std::optional<protocol::Wire>, FrameFailure>;

Task<Result<void>> send_frame(p2p::ByteSink& sink, const protocol::Wire& message);
// None when the stream ended cleanly where a frame would begin.
Task<FrameRead> read_frame(p2p::ByteSource& source, std::size_t limit);

}  // namespace yw::share
