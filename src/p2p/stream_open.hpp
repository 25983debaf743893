// stream_open.hpp: the first frame of a further phone stream, which says what the stream is
// for, read with the later frames' limit.
#pragma once

#include <optional>

#include "p2p/frames.hpp"
#include "protocol/screen_control.hpp"

namespace yw::p2p {

// None when the stream ends before a frame.
Task<Result<std::optional<protocol::StreamOpen>>> read_stream_open(ByteSource& source);

}  // namespace yw::p2p
