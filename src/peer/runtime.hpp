// runtime.hpp: the endpoint's own task runtime. Every task the QUIC layer starts goes through
// it, so all of them can be cancelled at once and waited for, and none starts after shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "core/task_group.hpp"
#include "netmon/io_error.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/tls/identity.hpp"

namespace yw::peer {

// A timer of the service's runtime for the QUIC layer: it completes at its deadline, which the
// owner may move.
class RuntimeTimer final {
 public:
  RuntimeTimer(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline);
  ~RuntimeTimer();
  // Waits until the deadline; a reset while waiting makes the wait follow the new deadline.
  Task<void> wait();
  void reset(std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::chrono::steady_clock::time_point deadline_;
};

// A bound UDP socket of the operating system, wrapped for the service's runtime.
class AdoptedUdpSocket final {
 public:
  ~AdoptedUdpSocket();
  Task<std::expected<std::size_t, netmon::IoError>> send_to(std::span<const std::uint8_t> datagram,
                                                            const netmon::SocketAddr& destination);
  Task<std::expected<std::pair<std::size_t, netmon::SocketAddr>, netmon::IoError>> recv_from(
      std::span<std::uint8_t> buffer);
  std::expected<netmon::SocketAddr, netmon::IoError> local_addr() const;

  struct Impl;
  explicit AdoptedUdpSocket(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class Runtime final {
 public:
  Runtime(PublicKey id, boost::asio::any_io_executor executor);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts `future` detached; it ends when it completes or the runtime is cancelled. Returns
  // the task id (0, 1, ...), or none when the runtime is closed and the future was dropped.
  // A task that throws ends alone, logged with its `name`.
  std::optional<std::uint64_t> spawn(Task<void> future, std::string_view name);
  // Cancels every task, closes the tracker and waits until every task has ended.
  Task<void> shutdown();
  // The abort path: cancel and close without waiting.
  void abort();

  // A timer that completes at `deadline` on the monotonic clock.
  std::unique_ptr<RuntimeTimer> timer_at(std::chrono::steady_clock::time_point deadline) const;
  // Takes over `fd`, a bound UDP socket; on failure the socket is closed and the error returned.
  std::expected<std::unique_ptr<AdoptedUdpSocket>, netmon::IoError> adopt_udp_socket(int fd) const;
  std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
  const PublicKey& id() const { return id_; }
  std::size_t running() const { return tasks_.running(); }
  std::string debug() const;

 private:
  PublicKey id_;
  std::unique_ptr<boost::asio::any_io_executor> executor_;  // kept out of this header
  TaskGroup tasks_;
  std::atomic<std::uint64_t> task_counter_{0};
};

}  // namespace yw::peer
