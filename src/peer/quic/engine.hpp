// quic.hpp: our QUIC endpoint around ngtcp2, which is only a per-connection state machine.
// The endpoint demultiplexes datagrams by connection id, answers unknown versions, holds a
// new client's packets until the application accepts, retries or refuses it, seals Retry and
// address tokens, sends stateless resets, keeps one timer and one writer per connection, lets
// closed connections drain, and batches outgoing packets for segmentation offload.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/asio_fwd.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/builder.hpp"
#include "peer/tls/tls.hpp"

namespace yw::peer {
class Socket;
class Runtime;
}  // namespace yw::peer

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
class Engine;

class SendStream final {
 public:
  SendStream(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), stream_(std::move(s)) {}
  std::int64_t id() const;
  // Queues all of `data`, waiting while the stream's send buffer is full.
  Task<std::expected<void, StreamError>> write_all(std::span<const std::uint8_t> data);
  // Ends the stream; waits until everything was acknowledged.
  Task<std::expected<void, StreamError>> finish();
  void reset(std::uint64_t code);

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

struct ConnStats {
  std::uint64_t bytes_sent = 0, bytes_received = 0, packets_sent = 0, packets_received = 0, lost = 0;
  std::chrono::nanoseconds rtt{0};
};

// A handle on one QUIC connection; copies share it. The last handle gone closes it.
class QuicConnection final {
 public:
  QuicConnection() = default;
  explicit QuicConnection(std::shared_ptr<ConnState> c);

  // Until the handshake is complete, or the close reason.
  Task<std::expected<void, CloseReason>> handshake() const;
  Task<std::expected<std::pair<SendStream, RecvStream>, CloseReason>> open_bi() const;
  Task<std::expected<std::pair<SendStream, RecvStream>, CloseReason>> accept_bi() const;
  void close(std::uint64_t code, std::string_view reason) const;
  Task<CloseReason> closed() const;
  std::optional<CloseReason> close_reason() const;

  // Unreliable datagrams (RFC 9221). A queued datagram may still be lost; when the send
  // buffer is full the oldest queued ones make room.
  std::expected<void, SendDatagramError> send_datagram(std::span<const std::uint8_t> data) const;
  // The next received datagram, or the close reason once the connection has ended.
  Task<std::expected<std::vector<std::uint8_t>, CloseReason>> read_datagram() const;
  // The largest datagram the peer takes on the current path; none when the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;

  std::uint64_t stable_id() const;
  bool is_server() const;
  netmon::SocketAddr remote_address() const;  // the QUIC-side address
  const tls::QuicSession* tls() const;
  ConnStats stats() const;
  std::string server_name() const;
  // Called once with the reason when the connection ends (at once when it has ended).
  void set_on_closed(std::function<void(const CloseReason&)> f) const;
  explicit operator bool() const { return static_cast<bool>(conn_); }
  const std::shared_ptr<ConnState>& state() const { return conn_; }

 private:
  std::shared_ptr<ConnState> conn_;
};

// An incoming attempt held until the application decides.
struct Attempt;

struct EngineConfig {
  tls::CryptoConfig server;
  std::vector<std::string> alpns;
  TransportSettings settings;
  std::size_t max_pending_incoming = 256;  // attempts not yet decided
  std::size_t max_handshaking = 128;       // accepted attempts still in their handshake
  std::size_t max_connections = 4096;
  std::chrono::milliseconds handshake_timeout{10'000};
  std::size_t retry_above = 64;
  std::size_t max_attempts_per_address = 16;
};

class Engine final : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> create(std::shared_ptr<Socket> socket, std::shared_ptr<Runtime> runtime,
                                        EngineConfig config);
  ~Engine();
  void start();

  // Starts a client handshake; refuses at once when the endpoint is stopping.
  std::expected<QuicConnection, std::string> connect(const tls::CryptoConfig& client, std::vector<std::string> alpns,
                                                     const TransportSettings& settings,
                                                     const netmon::SocketAddr& destination, const std::string& server_name);

  // The next incoming attempt; none once the endpoint is closed.
  Task<std::shared_ptr<Attempt>> next_incoming();
  std::expected<QuicConnection, std::string> accept(const std::shared_ptr<Attempt>& attempt);
  // False when the attempt's address is already validated: no Retry then.
  bool retry(const std::shared_ptr<Attempt>& attempt);
  void refuse(const std::shared_ptr<Attempt>& attempt);
  void ignore(const std::shared_ptr<Attempt>& attempt);
  static netmon::SocketAddr attempt_remote(const Attempt& attempt);
  static bool attempt_validated(const Attempt& attempt);

  void set_alpns(std::vector<std::string> alpns);
  // Closes every connection with `code` and refuses new ones.
  void close(std::uint64_t code, std::string_view reason);
  Task<void> wait_all_draining();
  // Drops every connection at once, without telling the peers.
  void abort();
  bool is_closed() const;

  struct Counters {
    std::uint64_t retries = 0, refused = 0, version_negotiations = 0, stateless_resets = 0;
    std::uint64_t control_dropped = 0;  // packets of no connection over the queue's bound or rate
    std::uint64_t ignored = 0;          // attempts dropped undecided, without an answer
  };
  Counters counters() const;

  struct Impl;

 private:
  Engine() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yw::peer::quic
