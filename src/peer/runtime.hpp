// runtime.hpp: the endpoint's own task runtime. Every task the QUIC layer starts goes through
// it, so all of them can be cancelled at once and waited for, and none starts after shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "peer/identity.hpp"

namespace yw::peer {

class Runtime final {
 public:
  Runtime(PublicKey id, boost::asio::any_io_executor executor);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts `future` detached; it ends when it completes or the runtime is cancelled. Returns
  // the task id (0, 1, ...), or none when the runtime is closed and the future was dropped.
  std::optional<std::uint64_t> spawn(Task<void> future);
  // Cancels every task, closes the tracker and waits until every task has ended.
  Task<void> shutdown();
  // The abort path: cancel and close without waiting.
  void abort();

  std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
  const PublicKey& id() const { return id_; }
  std::size_t running() const { return tasks_.size(); }
  std::string debug() const;

 private:
  PublicKey id_;
  TaskTracker tasks_;
  CancelToken cancel_;
  std::atomic<std::uint64_t> task_counter_{0};
  struct Exec;
  std::unique_ptr<Exec> exec_;  // the service runtime's executor, kept out of this header
};

}  // namespace yw::peer
