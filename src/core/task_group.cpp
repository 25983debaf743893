#include "core/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>

#include "core/async_wake.hpp"
#include "core/exception_text.hpp"
#include "core/log.hpp"

namespace yw {

namespace asio = boost::asio;

namespace {

Task<void> run_task(Task<void> task, CancelToken cancel, TaskTracker::Token held,
                    std::shared_ptr<const std::string> group,
                    std::function<void(std::exception_ptr)> failed) {
  // Cancelled before its first run: the task is dropped unstarted.
  if (cancel.is_cancelled()) co_return;
  // The first to finish, not the first to succeed (what `||` waits for): a task that throws
  // ends at once.
  auto executor = co_await asio::this_coro::executor;
  auto [order, failure, cancel_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(task), asio::deferred),
                                                       asio::co_spawn(executor, cancelled_or_taken_back(cancel), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)cancel_failure;
  // A task cut short by the stop ends with the cancellation, which is no failure.
  if (order[0] == 0 && failure) {
    if (failed)
      failed(failure);
    else
      log::error("yarro_wells::tasks", "task failed: " + exception_text(failure), {{"group", *group}});
  }
  (void)held;
}

}  // namespace

struct TaskGroup::Exec {
  asio::any_io_executor executor;
};

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string name)
    : exec_(std::make_unique<Exec>(std::move(executor))), name_(std::make_shared<const std::string>(std::move(name))) {}

// A group its owner neither stopped nor aborted leaves its tasks to no one.
TaskGroup::~TaskGroup() { assert(tasks_.is_closed() && "a task group went without its owner stopping it"); }

bool TaskGroup::spawn(Task<void> task, std::function<void(std::exception_ptr)> failed) {
  if (tasks_.is_closed()) return false;
  // A strand of its own: the race against the stop (and any race inside the task) runs its two
  // sides on the task's executor, which must not run them on two threads at once.
  // The group itself is the task's owner: it cancels and waits for it.
  asio::co_spawn(asio::make_strand(exec_->executor), run_task(std::move(task), cancel_, tasks_.track(), name_, std::move(failed)),
                 asio::detached);
  return true;
}

void TaskGroup::abort() {
  cancel_.cancel();
  tasks_.close();
}

Task<void> TaskGroup::stop() {
  abort();
  co_await done(tasks_);
}

}  // namespace yw
