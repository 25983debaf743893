#include "peer/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/async_wake.hpp"
#include "core/log.hpp"

namespace yw::peer {
namespace {

constexpr std::string_view kTarget = "yw_peer::runtime";

using namespace boost::asio::experimental::awaitable_operators;

Task<void> run_task(Task<void> future, CancelToken cancel, TaskTracker::Token held) {
  // Cancelled before the first run: the future is dropped unpolled.
  if (cancel.is_cancelled()) co_return;
  try {
    co_await (std::move(future) || cancelled(cancel));
  } catch (...) {
    // A task's own failure ends only that task; nobody waits for its result.
  }
  (void)held;
}

}  // namespace

struct Runtime::Exec {
  boost::asio::any_io_executor executor;
};

Runtime::Runtime(PublicKey id, boost::asio::any_io_executor executor)
    : id_(id), exec_(std::make_unique<Exec>(std::move(executor))) {}

Runtime::~Runtime() = default;

std::optional<std::uint64_t> Runtime::spawn(Task<void> future) {
  if (tasks_.is_closed()) {
    log::debug(kTarget, "runtime closed, dropping spawned task", {{"me", id_.fmt_short()}});
    return std::nullopt;
  }
  std::uint64_t task_id = task_counter_.fetch_add(1);
  boost::asio::co_spawn(exec_->executor, run_task(std::move(future), cancel_, tasks_.track()),
                        boost::asio::detached);
  return task_id;
}

Task<void> Runtime::shutdown() {
  abort();
  co_await done(tasks_);
}

void Runtime::abort() {
  cancel_.cancel();
  tasks_.close();
}

std::string Runtime::debug() const {
  return fmt::format(
      "Runtime {{ id: {}, tasks: TaskTracker {{ closed: {}, tasks: {} }}, cancel: CancelToken {{ is_cancelled: {} }}, "
      "task_counter: {} }}",
      id_.to_string(), tasks_.is_closed(), tasks_.size(), cancel_.is_cancelled(), task_counter_.load());
}

}  // namespace yw::peer
