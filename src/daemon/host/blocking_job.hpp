// blocking_job.hpp: awaiting one job on the blocking pool from a coroutine. The outer error is
// only ever the join failure (the job threw); what the job returns, errors of its own
// included, comes back unchanged inside. Holds Asio: include it from .cpp files only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "core/error.hpp"
#include "core/run_on.hpp"
#include "daemon/host/blocking_pool.hpp"

namespace yw::daemon::host {

// `work` owns what it needs and returns a T; it runs exactly once.
template <class T, class Work>
Task<Result<T>> run_job(boost::asio::any_io_executor pool, Work work) {
  const std::uint64_t id = next_task_id();
  std::optional<std::string> failure;
  try {
    auto body = [work = std::move(work)]() mutable -> Task<T> { co_return work(); };
    co_return co_await run_on(pool, body());
  } catch (const std::exception& e) {
    failure = join_failure(id, e.what());
  } catch (...) {
    failure = join_failure(id, std::nullopt);
  }
  co_return fail(std::move(*failure));
}

// For jobs whose work itself may fail: the join failure and the work's error become one.
template <class T>
Result<T> flatten(Result<Result<T>> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

}  // namespace yw::daemon::host
