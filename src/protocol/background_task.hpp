// background_task.hpp: whether a background task's output is final. A task that reported its
// end without a summary gets 30 seconds for the summary to arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace yw::protocol {

// The three keys of a background task that decide it.
struct TaskEnd {
  std::optional<std::string_view> status;
  std::optional<std::int64_t> ended_at;  // Unix ms
  bool has_summary = false;
};

bool is_finished(const TaskEnd& task, std::int64_t now_ms);

}  // namespace yw::protocol
