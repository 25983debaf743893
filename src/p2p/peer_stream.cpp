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

}  // namespace yw::p2p
