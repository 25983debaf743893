// quic/engine.hpp: our QUIC endpoint around ngtcp2, which is only a per-connection state
// machine. The engine demultiplexes datagrams by connection id, answers unknown versions, holds
// a new client's packets until the application accepts, retries or refuses it, seals Retry and
// address tokens, sends stateless resets, keeps one timer and one writer per connection, lets
// closed connections drain, and batches outgoing packets for segmentation offload. Internal to
// the peer library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peer/builder.hpp"
#include "peer/quic/connection.hpp"
#include "peer/quic/datagram_path.hpp"

namespace yw::peer {
class Runtime;
}  // namespace yw::peer

namespace yw::peer::quic {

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
  // The engine holds `path` until it goes; `runtime` runs its tasks.
  static std::shared_ptr<Engine> create(std::shared_ptr<DatagramPath> path, std::shared_ptr<Runtime> runtime,
                                        EngineConfig config);
  ~Engine();
  // Starts taking the path's datagrams.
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