// blocking_pool.hpp: where blocking work (file walks, Argon2, /proc reads, git) runs. Each
// running job has a thread of its own, created on demand and kept a while when idle, so one
// slow job never makes another wait behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio_fwd.hpp"

namespace yw::daemon::host {

class BlockingPool final {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  // Waits for the jobs still running.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // An executor whose every posted function runs on a pool thread that is not running
  // anything else; `co_spawn` on it gives a job.
  boost::asio::any_io_executor executor();

  // Threads alive now, running or idle.
  std::size_t threads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A job's number, for the join failure text; one counter for the whole process.
std::uint64_t next_task_id();

// "task N panicked", "task N panicked with message \"…\"".
std::string join_failure(std::uint64_t task_id, std::optional<std::string_view> message);

}  // namespace yw::daemon::host
