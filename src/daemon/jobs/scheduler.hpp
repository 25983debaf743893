// scheduler.hpp: the routine service. Saves and deletes routines, starts runs (by hand, when
// due, and as catch-up at start-up) so that a routine never runs twice at once, lets a run be
// cancelled, records how runs end and keeps the history short. All of it lives in the store
// except the runs in progress, which are rebuilt empty at every start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "daemon/hub.hpp"
#include "daemon/jobs/job_agents.hpp"
#include "platform/environment.hpp"
#include "protocol/enums.hpp"
#include "protocol/job.hpp"
#include "protocol/job_params.hpp"
#include "protocol/turn_summary.hpp"
#include "store/store.hpp"

namespace yw::daemon::jobs {

inline constexpr std::string_view kLogTarget = "yarro_wells::jobs";
inline constexpr std::int64_t kMissedAfterMs = 90000;
inline constexpr std::uint32_t kRunsKept = 200;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 21600;
// A longer limit is cut to this (about a century): timers must not overflow into "now".
inline constexpr std::uint64_t kMaxTimeoutSecs = std::uint64_t{100} * 366 * 86400;
inline constexpr std::size_t kOutputLimit = 65536;
inline constexpr auto kLongestWait = std::chrono::seconds(60);

struct JobSchedulerDeps {
  store::Store store;
  Hub hub;
  // The configuration's `routine_max_mode`.
  std::optional<protocol::AccessMode> routine_max_mode;
  // The environment a shell routine's command gets, exactly.
  std::function<platform::Environment()> system_env;
  std::shared_ptr<JobAgents> agents;
  // True for a folder too broad to be an agent's project folder.
  std::function<bool(const std::string&)> is_too_broad_folder;
};

// How one run ended, as the execution reports it.
struct RunOutcome {
  protocol::RunStatus status = protocol::RunStatus::kFailed;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

struct CancelSignal;

struct TurnEnd {
  protocol::TurnOutcome outcome = protocol::TurnOutcome::kCompleted;
  std::optional<std::string> error;
};

class JobScheduler final : public std::enable_shared_from_this<JobScheduler> {
 public:
  static std::shared_ptr<JobScheduler> create(const boost::asio::any_io_executor& executor, JobSchedulerDeps deps);
  ~JobScheduler();

  // Once, at start-up: fails the runs the previous process left running, catches up missed
  // runs, and starts the scheduler loop.
  void start();

  Result<protocol::Job> save_job(protocol::SaveJob request);
  Result<void> delete_job(const std::string& id);
  // The new run: running, or recorded at once as skipped (still busy) or failed (shell
  // routines refused by the mode cap). Fails when admission is closed or the run cannot be
  // stored.
  Result<protocol::JobRun> start_run(const protocol::Job& job, protocol::RunTrigger trigger);
  // "run is not active" for an unknown, ended or already cancelled run.
  Result<void> cancel_run(const std::string& run_id);
  void record_run(const protocol::JobRun& run);
  // A run task that ended by an exception: logged, and the run recorded as failed.
  void run_failed(protocol::JobRun run, const std::string& what);
  std::optional<TurnEnd> last_turn_summary(const std::string& agent_id) const;

  // One pass of the loop at `now`: starts the due routines and moves their next run times
  // on. The earliest future run time seen, if any.
  std::optional<std::int64_t> run_pass(std::int64_t now);
  // Ids of the runs in progress.
  std::vector<std::string> active_runs() const;

  const JobSchedulerDeps& deps() const;

  struct Impl;

 private:
  explicit JobScheduler(std::unique_ptr<Impl> impl);
  Task<void> run_loop();
  Task<void> run_task(protocol::JobRun run, protocol::Job job, std::shared_ptr<CancelSignal> cancel);
  std::unique_ptr<Impl> impl_;
};

// The limit of one run: the routine's own, the default when it has none, never more than
// kMaxTimeoutSecs.
std::uint64_t run_timeout_secs(const protocol::JobSpec& spec);

}  // namespace yw::daemon::jobs
