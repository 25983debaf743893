/*
 * Registers three handlers that share one path: the request's parameters move into a plain
 * callable, the callable runs on the app's blocking executor, and the coroutine resumes with its
 * result to build the reply. The file and store work thus stays off the thread that runs the
 * coroutine.
 */
#include "daemon/methods/agent_files_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/paths.hpp"
#include "daemon/agents/agent_images.hpp"
#include "daemon/agents/session_import.hpp"
#include "daemon/host/blocking_job.hpp"
#include "daemon/host/folders.hpp"
#include "daemon/state.hpp"
#include "daemon/methods/reply.hpp"
#include "json/record.hpp"

namespace yw::daemon::methods {

namespace {

using session::RequestContext;
using Reply = Task<Result<json::Value>>;


// The same refusal that creation gives, so an import cannot adopt the home folder or a root.
Result<void> allow_folder(std::string_view folder) {
  // Used as a callback by the import below: the request names a session and no folder, so the
  // folder to judge is known only inside import_session.
  if (system::is_too_broad_folder(std::filesystem::path(folder)))
    return fail("choose a project folder: " + std::string(folder) + " is too broad for an agent");
  return {};
}

}  // namespace

void add_agent_file_methods(session::Handlers& handlers) {
  handlers.add<protocol::GetAgentImage>("agents.image", [](const RequestContext& ctx, protocol::GetAgentImage p) -> Reply {
    // The callable owns its parameters and its own copy of the daemon handle, so it needs nothing
    // from the request context while it runs.
    auto work = [daemon = ctx.app->daemon, p = std::move(p)] {
      return agents::read_image(daemon->store, p.agent_id, p.path);
    };
    co_return reply_of(host::flatten(
        co_await host::run_job<Result<protocol::ImageAttachment>>(ctx.app->blocking->executor(), std::move(work))));
  });

  handlers.add<protocol::ListSessions>("sessions.list", [](const RequestContext& ctx, protocol::ListSessions p) -> Reply {
    auto work = [daemon = ctx.app->daemon, cwd = std::move(p.cwd)] {
      // The view points into the `cwd` captured by this callable, which outlives the call. Without
      // a `cwd` it stays empty and no folder is passed, which differs from passing an empty one.
      std::optional<std::string_view> folder;
      if (cwd) folder = *cwd;
      return agents::list_sessions(daemon->store, daemon->hub, paths::home_dir(), folder);
    };
    co_return reply_of(host::flatten(co_await host::run_job<Result<std::vector<protocol::ImportableSession>>>(
        ctx.app->blocking->executor(), std::move(work))));
  });

  handlers.add<protocol::ImportSession>("sessions.import", [](const RequestContext& ctx, protocol::ImportSession p) -> Reply {
    auto work = [daemon = ctx.app->daemon, p = std::move(p)] {
      return agents::import_session(daemon->store, daemon->hub, paths::home_dir(), p.session_id, p.mode, p.provider,
                                    allow_folder);
    };
    co_return reply_of(host::flatten(
        co_await host::run_job<Result<protocol::AgentSummary>>(ctx.app->blocking->executor(), std::move(work))));
  });
}

}  // namespace yw::daemon::methods
