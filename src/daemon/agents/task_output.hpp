// task_output.hpp: the end of a background task's output file, cleaned of terminal control
// sequences, for `agents.task_output`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "json/record.hpp"
#include "protocol/live_state.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace yw::daemon::agents {

struct TaskOutputReply {
  std::string text{};
  bool truncated = false;
  bool ended = false;
  friend bool operator==(const TaskOutputReply&, const TaskOutputReply&) = default;
};

// A background task with the output file its program reported (kept in memory only).
struct TaskWithOutput {
  protocol::BackgroundTask task{};
  std::optional<std::filesystem::path> output_file{};
};

namespace task_output {

inline constexpr std::uint32_t kLimit = 8192;
inline constexpr std::uint64_t kSlack = 4096;
inline constexpr std::int64_t kEndedAfterMs = 30000;

// Removes terminal control sequences and control characters other than tab and line breaks.
std::string clean(std::string_view raw);
// Blocking: reads the file system.
Result<TaskOutputReply> read_tail(const TaskWithOutput& task, std::optional<std::uint32_t> max_bytes,
                                  std::int64_t now_ms);
// read_tail on the blocking pool.
Task<Result<TaskOutputReply>> load(TaskWithOutput task, std::optional<std::uint32_t> max_bytes,
                                   boost::asio::any_io_executor blocking, std::int64_t now_ms);

}  // namespace task_output
}  // namespace yw::daemon::agents

template <>
struct yw::json::Describe<yw::daemon::agents::TaskOutputReply> {
  using T = daemon::agents::TaskOutputReply;
  static constexpr std::string_view name = "TaskOutputReply";
  static constexpr auto fields = std::tuple{
      field("text", &T::text),
      field("truncated", &T::truncated),
      field("ended", &T::ended),
  };
};
