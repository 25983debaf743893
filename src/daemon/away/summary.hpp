// summary.hpp: what happened while a phone was away. An agent's timeline is cut into tasks
// (a user message a minute or more after a finished turn starts a new one), and each task is
// waiting (for a decision), done or stopped, with one sentence, its times and its counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "protocol/agent_summary.hpp"
#include "protocol/away.hpp"
#include "protocol/job.hpp"
#include "protocol/timeline_item.hpp"

namespace yw::daemon::away::summary {

// A user message this long after a finished turn starts a new task; a finished last task
// counts as done this long after the agent went quiet.
inline constexpr std::int64_t kTaskGapMs = 60'000;

// One task: items [begin, end) of the agent's items; `closed` when a later task follows.
struct TaskSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool closed = false;
};

// The tasks of `items` (timeline order).
std::vector<TaskSpan> split(std::span<const protocol::TimelineItem> items);

// Distinct paths edited or written by completed tool calls.
std::uint32_t files_changed(std::span<const protocol::TimelineItem> items);

// The Turkish title of what the request asks for.
std::string permission_sentence(const protocol::PermissionItem& request, const std::filesystem::path& project);

// Classifies one task into `out`'s lists (or nowhere).
void task_record(protocol::AwaySummary& out, const protocol::AgentSummary& agent,
                 std::span<const protocol::TimelineItem> task, std::int64_t window_start, std::int64_t now,
                 bool closed, bool include_open);

// Every task of the agent's items.
void split_tasks(protocol::AwaySummary& out, const protocol::AgentSummary& agent,
                 std::span<const protocol::TimelineItem> items, std::int64_t window_start, std::int64_t now,
                 bool include_open);

// Whether the routine run finished inside [window_start, at].
bool finished_within(const protocol::JobRun& run, std::int64_t window_start, std::int64_t at);

// A routine run that finished inside [window_start, at], or none.
std::optional<protocol::AwayTask> run_task(const protocol::JobRun& run, const protocol::Job& job,
                                           std::int64_t window_start, std::int64_t at, std::uint32_t files);

// Each list newest first, equal times kept in order; the Turkish counts sentence.
void finish(protocol::AwaySummary& out);

// The summary as an English phone reads it (a Turkish one, or one without a period, as is).
protocol::AwaySummary localize(bool english, protocol::AwaySummary summary);

}  // namespace yw::daemon::away::summary
