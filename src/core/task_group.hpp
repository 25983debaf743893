// task_group.hpp: the tasks one owner spawns, each on a strand of its own, and on stop cancels
// and waits for. A task ends when it completes or the group stops, whichever is first; none
// starts after the stop.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"

namespace yw {

class TaskGroup final {
 public:
  // `name` says whose tasks these are in the log line of one that failed.
  TaskGroup(boost::asio::any_io_executor executor, std::string name);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task`; false, dropping it unstarted, once the group has stopped. A task that throws
  // ends alone and `failed` hears why, or without it the log does, under the group's name; one
  // cut short by the stop has not failed.
  bool spawn(Task<void> task, std::function<void(std::exception_ptr)> failed = {});
  // Cancels every task and takes no more, without waiting.
  void abort();
  // Cancels every task, takes no more, and waits until every task has ended.
  Task<void> stop();
  bool is_closed() const { return tasks_.is_closed(); }
  std::size_t running() const { return tasks_.size(); }
  // Cancelled at the stop: for what a task hands to work of its own.
  const CancelToken& stopping() const { return cancel_; }

 private:
  struct Exec;
  std::unique_ptr<Exec> exec_;
  // Shared with the tasks rather than copied into each: an aborted group may go before they end.
  std::shared_ptr<const std::string> name_;
  TaskTracker tasks_;
  CancelToken cancel_;
};

}  // namespace yw
