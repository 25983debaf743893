// routine_notices.hpp: how a routine's run ended, told to phones: skipped runs counted up in one
// entry, a missed run caught up, the output of a routine that always reports, a failure or
// cancel. Each outcome is decided once; what the notifier remembers for it lives here.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "daemon/push/host_notices.hpp"
#include "protocol/job.hpp"
#include "store/store.hpp"

namespace yw::daemon::notify {

inline constexpr std::size_t kRoutineSeenLimit = 10'000;

// The notifier's memory of routine outcomes (in memory only).
struct RoutineMemory {
  std::mutex lock;
  std::unordered_set<std::string> seen;  // run id + ":" + status
  std::unordered_map<std::string, std::uint32_t> skips;  // job id to consecutive skipped runs
};

struct RoutineOutcome {
  enum class Kind { kSkipped, kMissed, kOutput, kFailed };
  Kind kind = Kind::kFailed;
  protocol::JobRun run;
  protocol::Job job;
  std::uint32_t skips = 0;  // for kSkipped: the count including this run
};

// Whether and how `run` is told; none for a running run, an outcome already handled, a routine
// that no longer exists or a policy that keeps it quiet.
std::optional<RoutineOutcome> routine_outcome(RoutineMemory& memory, const store::Store& store,
                                              const protocol::JobRun& run);

// The notice of a decided outcome, in `language`.
Notice routine_notice(protocol::Language language, const Computer& computer, const RoutineOutcome& outcome);

// The notice of an agent task that finished during a short break.
struct FinishedTask {
  std::string task_id;
  std::string short_name;
  std::string sentence;
  std::uint64_t duration_ms = 0;
  std::string agent_id;
};
Notice task_done_notice(protocol::Language language, const Computer& computer, const FinishedTask& task);

}  // namespace yw::daemon::notify
