/*
 * Adapts the two halves of a peer stream to the byte source and sink that the frame functions work
 * on, turning each stream error into a failure that carries its text. Gathered writes are joined
 * in a buffer the sink keeps between calls, then go through the plain write.
 */
#include "p2p/peer_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include "peer/quic/stream.hpp"

namespace yw::p2p {

Task<Result<std::size_t>> PeerSource::read(std::span<std::uint8_t> buffer) {
  auto got = co_await stream_.read(buffer);
  if (!got) co_return fail(got.error().to_string());
  co_return *got;
}

Task<Result<void>> PeerSink::write_all(std::span<const std::uint8_t> bytes) {
  auto wrote = co_await stream_.write_all(bytes);
  if (!wrote) co_return fail(wrote.error().to_string());
  co_return Result<void>{};
}

Task<Result<void>> PeerSink::write_gathered(std::span<const std::span<const std::uint8_t>> pieces) {
  constexpr std::size_t kJoin = 64 * 1024;
  for (std::size_t i = 0; i < pieces.size();) {
    if (pieces[i].size() > kJoin) {
      auto wrote = co_await write_all(pieces[i++]);
      if (!wrote) co_return wrote;
      continue;
    }
    joined_.clear();
    // Order is kept: a batch ends at the first piece that would take it past 64 KiB, so 40, 20 and
    // 10 KiB go out as 60 and then 10.
    for (; i < pieces.size() && pieces[i].size() <= kJoin && joined_.size() + pieces[i].size() <= kJoin; ++i)
      joined_.insert(joined_.end(), pieces[i].begin(), pieces[i].end());
    // Only empty pieces were gathered; i is already past them, so the loop still ends.
    if (joined_.empty()) continue;
    auto wrote = co_await write_all(joined_);
    if (!wrote) co_return wrote;
  }
  co_return Result<void>{};
}

}  // namespace yw::p2p
