// The routine methods that change routines or runs; jobs.list and jobs.runs are listings served
// with the other lists.
#include <boost/asio/awaitable.hpp>

#include "daemon/methods/jobs.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/handlers.hpp"
#include "daemon/state.hpp"

namespace yw::daemon::methods {

namespace {

using session::RequestContext;
using Reply = Task<Result<json::Value>>;

jobs::JobScheduler& scheduler(const RequestContext& ctx) { return *ctx.app->jobs; }

}  // namespace

void add_job_methods(session::Handlers& handlers) {
  handlers.add<protocol::SaveJob>("jobs.save", [](const RequestContext& ctx, protocol::SaveJob p) -> Reply {
    co_return jobs_save(scheduler(ctx), std::move(p));
  });
  handlers.add<protocol::DeleteJob>("jobs.delete", [](const RequestContext& ctx, protocol::DeleteJob p) -> Reply {
    co_return jobs_delete(scheduler(ctx), p);
  });
  handlers.add<protocol::RunJobNow>("jobs.run_now", [](const RequestContext& ctx, protocol::RunJobNow p) -> Reply {
    co_return jobs_run_now(scheduler(ctx), p);
  });
  handlers.add<protocol::CancelJobRun>("jobs.cancel_run",
                                       [](const RequestContext& ctx, protocol::CancelJobRun p) -> Reply {
                                         co_return jobs_cancel_run(scheduler(ctx), p);
                                       });
  handlers.add<protocol::PreviewSchedule>("jobs.preview_schedule",
                                          [](const RequestContext&, protocol::PreviewSchedule p) -> Reply {
                                            co_return jobs_preview_schedule(p);
                                          });
}

}  // namespace yw::daemon::methods
