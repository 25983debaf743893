/*
 * Decides from a task's status, end time and summary whether its output is final.
 */
#include "protocol/background_task.hpp"

#include <limits>

namespace yw::protocol {

bool is_finished(const TaskEnd& task, std::int64_t now_ms) {
  if (!task.ended_at && (!task.status || *task.status == "running")) return false;
  if (task.has_summary) return true;
  if (!task.ended_at) return false;
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now_ms, *task.ended_at, &elapsed)) {
    // Clamps to the sign of the true difference; subtracting a negative end can only overflow
    // upwards.
    elapsed = *task.ended_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return elapsed > 30'000;
}

}  // namespace yw::protocol
