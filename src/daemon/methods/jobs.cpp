#include "daemon/methods/jobs.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "daemon/jobs/schedule.hpp"
#include "daemon/jobs/scheduler.hpp"
#include "daemon/session/context.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "protocol/job_params.hpp"

namespace yw::daemon::methods {
namespace {

using session::RequestContext;
using Reply = Task<Result<json::Value>>;

json::Value empty_object() { return json::Value(json::Object{}); }

jobs::JobScheduler& scheduler(const RequestContext& ctx) { return *ctx.app->jobs; }
const store::Store& jobs_store(const RequestContext& ctx) { return ctx.app->daemon->store; }

bool listed_for(const protocol::Job& job, bool client_acp) {
  const auto* agent = std::get_if<protocol::AgentAction>(&job.spec.action);
  return agent == nullptr || agent->spec.provider.which() != protocol::ProviderId::Which::kAcp || client_acp;
}

Result<json::Value> jobs_list(const RequestContext& ctx) {
  auto jobs = jobs_store(ctx).list_jobs();
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  const bool acp = ctx.features->on(session::ClientFeatures::kAcp);
  std::erase_if(*jobs, [&](const protocol::Job& job) { return !listed_for(job, acp); });
  return json::try_to_value(*jobs);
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

Result<json::Value> jobs_runs(const RequestContext& ctx, const protocol::ListJobRuns& params) {
  const std::uint32_t limit = params.limit ? std::min(*params.limit, kMaxRunsLimit) : kDefaultRunsLimit;
  std::optional<std::string_view> job_id;
  if (params.job_id) job_id = *params.job_id;
  auto runs = jobs_store(ctx).list_job_runs(job_id, limit);
  if (!runs) return std::unexpected(std::move(runs.error()));
  return json::try_to_value(*runs);
}

Result<json::Value> jobs_preview_schedule(const protocol::PreviewSchedule& params) {
  auto times = jobs::schedule::upcoming_runs(params.schedule, kPreviewCount);
  if (!times) return std::unexpected(std::move(times.error()));
  return json::try_to_value(*times);
}

}  // namespace

void add_job_methods(session::Handlers& handlers) {
  handlers.add<protocol::ListJobs>("jobs.list", [](const RequestContext& ctx, protocol::ListJobs) -> Reply {
    co_return jobs_list(ctx);
  });
  handlers.add<protocol::SaveJob>("jobs.save", [](const RequestContext& ctx, protocol::SaveJob p) -> Reply {
    co_return jobs_save(scheduler(ctx), std::move(p));
  });
  handlers.add<protocol::DeleteJob>("jobs.delete", [](const RequestContext& ctx, protocol::DeleteJob p) -> Reply {
    co_return jobs_delete(scheduler(ctx), p);
  });
  handlers.add<protocol::RunJobNow>("jobs.run_now", [](const RequestContext& ctx, protocol::RunJobNow p) -> Reply {
    co_return jobs_run_now(scheduler(ctx), p);
  });
  handlers.add<protocol::CancelJobRun>("jobs.cancel_run", [](const RequestContext& ctx, protocol::CancelJobRun p) -> Reply {
    co_return jobs_cancel_run(scheduler(ctx), p);
  });
  handlers.add<protocol::ListJobRuns>("jobs.runs", [](const RequestContext& ctx, protocol::ListJobRuns p) -> Reply {
    co_return jobs_runs(ctx, p);
  });
  handlers.add<protocol::PreviewSchedule>("jobs.preview_schedule", [](const RequestContext&, protocol::PreviewSchedule p) -> Reply {
    co_return jobs_preview_schedule(p);
  });
}

}  // namespace yw::daemon::methods
