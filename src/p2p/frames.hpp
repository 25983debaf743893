// frames.hpp: the phone link's frames: a 32-bit big-endian length, then that many bytes of
// compact JSON (or raw proof bytes). Readers take a limit and never reserve the declared
// length up front, so a peer that only announces a large frame costs us nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "json/record.hpp"

namespace yw::p2p {

inline constexpr std::size_t kMaxFrame = 33'554'432;  // every writer, and the readers of later frames
inline constexpr std::size_t kHelloFrameLimit = 16'384;
inline constexpr std::size_t kProofFrameLimit = 96;

// The receiving half of a stream as the frame reader sees it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `buffer.size()` bytes; 0 once the stream has ended cleanly.
  virtual Task<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
};

// The sending half of a stream; `write_all` returns once every byte is out.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Task<Result<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // The pieces in order, as one write where the stream can take them so: a frame's header
  // and payload, or a batch of frames, then leave together. By default one piece at a time.
  virtual Task<Result<void>> write_gathered(std::span<const std::span<const std::uint8_t>> pieces);
};

using Bytes = std::vector<std::uint8_t>;

// Refuses a payload above kMaxFrame before writing anything.
Task<Result<void>> write_frame(ByteSink& sink, std::span<const std::uint8_t> payload);
// Each payload as one frame, in order, in one gathered write. A payload above kMaxFrame is
// refused with the frames before it written and nothing of it or after it.
Task<Result<void>> write_frames(ByteSink& sink, std::span<const std::span<const std::uint8_t>> payloads);
// A text already serialised, or the serialiser's failure (then nothing is written).
Task<Result<void>> write_text_frame(ByteSink& sink, Result<std::string> text);

// A Task<Result<void>>; deduced, so only callers that await it need the coroutine type whole.
template <class T>
auto write_json_frame(ByteSink& sink, const T& value) {
  return write_text_frame(sink, json::try_to_text(value));
}

// One payload; none when the stream ended cleanly before the first byte of a frame.
Task<Result<std::optional<Bytes>>> read_frame(ByteSource& source, std::size_t limit);

}  // namespace yw::p2p
