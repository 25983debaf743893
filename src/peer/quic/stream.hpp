// quic/stream.hpp: the parts of our QUIC engine the endpoint's callers see: a stream's two
// halves, and why a connection, a stream or a datagram failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/asio_fwd.hpp"

namespace yw::peer::quic {

// Why a connection ended, in the kinds of RFC 9000.
struct CloseReason {
  enum class Kind {
    kVersionMismatch, kTransportError, kConnectionClosed, kApplicationClosed,
    kReset, kTimedOut, kLocallyClosed, kCidsExhausted,
  };
  Kind kind = Kind::kLocallyClosed;
  std::uint64_t code = 0;
  std::uint64_t frame_type = 0;
  std::string reason;

  static CloseReason of(Kind kind, std::uint64_t code = 0, std::string reason = {}) {
    return CloseReason{kind, code, 0, std::move(reason)};
  }
  std::string to_string() const;
  bool operator==(const CloseReason&) const = default;
};

struct StreamError {
  enum class Kind { kConnectionLost, kReset, kStopped, kClosedStream };
  Kind kind = Kind::kClosedStream;
  std::uint64_t code = 0;
  CloseReason connection;  // kConnectionLost
  static StreamError of(Kind kind, std::uint64_t code = 0) { return StreamError{kind, code, CloseReason{}}; }
  std::string to_string() const;
};

// Why a QUIC datagram was not queued.
struct SendDatagramError {
  enum class Kind { kUnsupportedByPeer, kDisabled, kTooLarge, kConnectionLost };
  Kind kind = Kind::kConnectionLost;
  CloseReason connection;  // kConnectionLost
  std::string to_string() const;
};

struct ConnState;
struct StreamState;

class SendStream final {
 public:
  SendStream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), stream_(std::move(s)) {}
  std::int64_t id() const;
  // Queues all of `data`, waiting while the stream's send buffer is full.
  Task<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> data);
  // Ends the stream; waits until everything was acknowledged.
  Task<std::expected<void, StreamError>> finish();
  void reset(std::uint64_t code);
  // Bytes queued so far, and how far from the start the peer has acknowledged them.
  std::uint64_t queued() const;
  std::uint64_t acknowledged() const;

 private:
  std::shared_ptr<ConnState> conn_;
  std::shared_ptr<StreamState> stream_;
};

class RecvStream final {
 public:
  RecvStream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), stream_(std::move(s)) {}
  std::int64_t id() const;
  // Up to `buffer.size()` bytes; 0 at the end of the stream.
  Task<std::expected<std::size_t, StreamError>> read(std::span<std::uint8_t> buffer);
  // Everything up to the end, refusing more than `limit` bytes.
  Task<std::expected<std::vector<std::uint8_t>, StreamError>> read_to_end(std::size_t limit);
  void stop(std::uint64_t code);

 private:
  std::shared_ptr<ConnState> conn_;
  std::shared_ptr<StreamState> stream_;
};

}  // namespace yw::peer::quic
