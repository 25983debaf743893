// peer_stream.hpp: the frame functions over the two halves of a peer-endpoint stream.
#pragma once

#include "p2p/frames.hpp"

namespace yw::peer::quic {
class SendStream;
class RecvStream;
}  // namespace yw::peer::quic

namespace yw::p2p {

// Borrows the stream half; the caller keeps it alive while the adapter is used.
class PeerSource final : public ByteSource {
 public:
  explicit PeerSource(peer::quic::RecvStream& stream) : stream_(stream) {}
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override;

 private:
  peer::quic::RecvStream& stream_;
};

class PeerSink final : public ByteSink {
 public:
  explicit PeerSink(peer::quic::SendStream& stream) : stream_(stream) {}
  Task<Result<void>> write_all(std::span<const std::uint8_t> bytes) override;
  // Small pieces are copied together, up to 64 KiB a write: the stream copies what it is
  // given anyway, and each write wakes the connection once.
  Task<Result<void>> write_gathered(std::span<const std::span<const std::uint8_t>> pieces) override;

 private:
  peer::quic::SendStream& stream_;
  Bytes joined_;
};

}  // namespace yw::p2p
