/*
 * Writes and reads length-prefixed frames over abstract byte streams. Writers check the size,
 * build a four-byte header and pass header and payload to the sink as one gathered write. The
 * reader loops over short reads to fill the header, checks the length against the caller's limit,
 * then collects the payload through a fixed buffer. Stream errors pass through unchanged, and no
 * state is kept between calls.
 */
#include "p2p/frames.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/encoding.hpp"

namespace yw::p2p {

namespace {

constexpr std::size_t kChunk = 4'096;

Error end_of_stream() { return Error("unexpected end of stream"); }

Error too_large(std::size_t size) { return Error(fmt::format("frame too large ({} bytes)", size)); }

// Big-endian: 16,385 is 0x4001 and gives 0, 0, 0x40, 0x01. The cast to 32 bits loses nothing
// because both callers refuse sizes above kMaxFrame first.
std::array<std::uint8_t, 4> header_of(std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

}  // namespace

// Stops at the first failure, by which time earlier pieces are already out.
Task<Result<void>> ByteSink::write_gathered(std::span<const std::span<const std::uint8_t>> pieces) {
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    auto wrote = co_await write_all(piece);
    if (!wrote) co_return wrote;
  }
  co_return Result<void>{};
}

Task<Result<void>> write_frames(ByteSink& sink, std::span<const std::span<const std::uint8_t>> payloads) {
  // Counts the leading payloads that fit: for sizes 3, kMaxFrame + 1 and 5 the count is 1, and the
  // third is not looked at.
  std::size_t count = 0;
  while (count < payloads.size() && payloads[count].size() <= kMaxFrame) ++count;
  // Sized once and never grown, since `pieces` holds views into these arrays until the write ends.
  std::vector<std::array<std::uint8_t, 4>> headers(count);
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    headers[i] = header_of(payloads[i].size());
    pieces.emplace_back(headers[i]);
    if (!payloads[i].empty()) pieces.push_back(payloads[i]);
  }
  if (!pieces.empty())
    if (auto wrote = co_await sink.write_gathered(pieces); !wrote) co_return wrote;
  // Reported only after the earlier frames are out, so a failed write takes precedence over the
  // refusal.
  if (count < payloads.size()) co_return std::unexpected(too_large(payloads[count].size()));
  co_return Result<void>{};
}

Task<Result<void>> write_frame(ByteSink& sink, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFrame) co_return std::unexpected(too_large(payload.size()));
  const auto header = header_of(payload.size());
  const std::span<const std::uint8_t> pieces[] = {header, payload};
  co_return co_await sink.write_gathered(std::span(pieces).first(payload.empty() ? 1 : 2));
}

Task<Result<void>> write_text_frame(ByteSink& sink, Result<std::string> text) {
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto writing = write_frame(sink, encoding::bytes_of(*text));
  co_return co_await std::move(writing);
}

Task<Result<std::optional<Bytes>>> read_frame(ByteSource& source, std::size_t limit) {
  std::array<std::uint8_t, 4> header{};
  auto first = co_await source.read(header);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // Zero bytes mean a clean end only here; once one header byte has arrived, an end of stream is
  // an error.
  if (*first == 0) co_return std::optional<Bytes>{};
  std::size_t have = *first;
  while (have < header.size()) {
    auto more = co_await source.read(std::span(header).subspan(have));
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (*more == 0) co_return std::unexpected(end_of_stream());
    have += *more;
  }
  // Each byte is widened before the shift, so a first byte of 0x80 or more cannot reach the sign
  // bit of an int.
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (length > limit) co_return fail(fmt::format("peer sent an oversized frame ({} bytes)", length));
  // Grows only with what arrives: the declared length is the peer's word, not ours.
  Bytes payload;
  std::array<std::uint8_t, kChunk> scratch;
  while (payload.size() < length) {
    // A payload of 10,000 bytes arrives as 4,096, 4,096 and 1,808. A length of zero skips the loop
    // and returns a present but empty payload.
    const std::size_t want = std::min(length - payload.size(), kChunk);
    std::size_t got = 0;
    while (got < want) {
      auto read = co_await source.read(std::span(scratch).subspan(got, want - got));
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (*read == 0) co_return std::unexpected(end_of_stream());
      got += *read;
    }
    payload.insert(payload.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(want));
  }
  co_return std::optional<Bytes>(std::move(payload));
}

}  // namespace yw::p2p
