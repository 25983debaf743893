#include "daemon/methods/jobs.hpp"

#include <algorithm>

#include "daemon/jobs/schedule.hpp"
#include "json/record.hpp"

namespace yw::daemon::methods {
namespace {

json::Value empty_object() { return json::Value(json::Object{}); }

bool listed_for(const protocol::Job& job, bool client_acp) {
  const auto* agent = std::get_if<protocol::AgentAction>(&job.spec.action);
  return agent == nullptr || agent->spec.provider.which() != protocol::ProviderId::Which::kAcp || client_acp;
}

}  // namespace

Result<json::Value> jobs_list(jobs::JobScheduler& scheduler, const protocol::ListJobs&, bool client_acp) {
  auto jobs = scheduler.deps().store.list_jobs();
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  std::vector<protocol::Job> shown;
  for (protocol::Job& job : *jobs)
    if (listed_for(job, client_acp)) shown.push_back(std::move(job));
  return json::try_to_value(shown);
}

Result<json::Value> jobs_save(jobs::JobScheduler& scheduler, protocol::SaveJob params) {
  auto saved = scheduler.save_job(std::move(params));
  if (!saved) return std::unexpected(std::move(saved.error()));
  return json::try_to_value(*saved);
}

Result<json::Value> jobs_delete(jobs::JobScheduler& scheduler, const protocol::DeleteJob& params) {
  if (auto deleted = scheduler.delete_job(params.id); !deleted) return std::unexpected(std::move(deleted.error()));
  return empty_object();
}

Result<json::Value> jobs_run_now(jobs::JobScheduler& scheduler, const protocol::RunJobNow& params) {
  const store::Store& store = scheduler.deps().store;
  auto job = store.get_job(params.id);
  if (!job) return std::unexpected(std::move(job.error()));
  if (!*job) return fail("no job " + params.id);
  store.audit("user", "job.run_now", params.id);
  auto run = scheduler.start_run(**job, protocol::RunTrigger::kManual);
  if (!run) return std::unexpected(std::move(run.error()));
  return json::try_to_value(*run);
}

Result<json::Value> jobs_cancel_run(jobs::JobScheduler& scheduler, const protocol::CancelJobRun& params) {
  if (auto cancelled = scheduler.cancel_run(params.run_id); !cancelled)
    return std::unexpected(std::move(cancelled.error()));
  return empty_object();
}

Result<json::Value> jobs_runs(jobs::JobScheduler& scheduler, const protocol::ListJobRuns& params) {
  const std::uint32_t limit = params.limit ? std::min(*params.limit, kMaxRunsLimit) : kDefaultRunsLimit;
  std::optional<std::string_view> job_id;
  if (params.job_id) job_id = *params.job_id;
  auto runs = scheduler.deps().store.list_job_runs(job_id, limit);
  if (!runs) return std::unexpected(std::move(runs.error()));
  return json::try_to_value(*runs);
}

Result<json::Value> jobs_preview_schedule(const protocol::PreviewSchedule& params) {
  auto times = jobs::schedule::upcoming_runs(params.schedule, kPreviewCount);
  if (!times) return std::unexpected(std::move(times.error()));
  return json::try_to_value(*times);
}

}  // namespace yw::daemon::methods
