// blocking_job.hpp: awaiting one job on the blocking pool from a coroutine. The job's own
// errors come back unchanged; a job that throws becomes the join failure text. Holds Asio:
// include it from .cpp files only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "core/error.hpp"
#include "daemon/host/blocking_pool.hpp"

namespace yw::daemon::host {

// `work` owns what it needs and returns a Result<T>; it runs exactly once.
template <class T, class Work>
Task<Result<T>> run_job(boost::asio::any_io_executor pool, Work work) {
  const std::uint64_t id = next_task_id();
  std::optional<std::string> failure;
  try {
    auto body = [work = std::move(work)]() mutable -> Task<Result<T>> { co_return work(); };
    co_return co_await boost::asio::co_spawn(pool, std::move(body), boost::asio::use_awaitable);
  } catch (const std::exception& e) {
    failure = join_failure(id, e.what());
  } catch (...) {
    failure = join_failure(id, std::nullopt);
  }
  co_return fail(std::move(*failure));
}

}  // namespace yw::daemon::host
