// jobs.hpp: the handlers of the routine methods (jobs.list, jobs.save, jobs.delete,
// jobs.run_now, jobs.cancel_run, jobs.runs, jobs.preview_schedule). Each takes the method's
// params record and answers the reply value or the error whose text the dispatcher reports
// ("no job ..." as not found).
#pragma once

#include "daemon/session/handlers.hpp"

#include "core/error.hpp"
#include "daemon/jobs/scheduler.hpp"
#include "json/value.hpp"
#include "protocol/job_params.hpp"

namespace yw::daemon::methods {

inline constexpr std::uint32_t kDefaultRunsLimit = 50;
inline constexpr std::uint32_t kMaxRunsLimit = 500;
inline constexpr std::size_t kPreviewCount = 5;

// Routines that run an ACP agent are left out unless the client announced "acp".
Result<json::Value> jobs_list(jobs::JobScheduler& scheduler, const protocol::ListJobs& params, bool client_acp);
Result<json::Value> jobs_save(jobs::JobScheduler& scheduler, protocol::SaveJob params);
Result<json::Value> jobs_delete(jobs::JobScheduler& scheduler, const protocol::DeleteJob& params);
Result<json::Value> jobs_run_now(jobs::JobScheduler& scheduler, const protocol::RunJobNow& params);
Result<json::Value> jobs_cancel_run(jobs::JobScheduler& scheduler, const protocol::CancelJobRun& params);
Result<json::Value> jobs_runs(jobs::JobScheduler& scheduler, const protocol::ListJobRuns& params);
Result<json::Value> jobs_preview_schedule(const protocol::PreviewSchedule& params);

// jobs.save, jobs.delete, jobs.run_now, jobs.cancel_run and jobs.preview_schedule on the road
// (jobs.list and jobs.runs are served with the other listings).
void add_job_methods(session::Handlers& handlers);

}  // namespace yw::daemon::methods
