/*
 * Answers folder listings, folder searches and system snapshots, whose work may block, by running
 * it on the app's blocking executor. Each handler packs what the work needs into a job, awaits it
 * and turns the value or the error into a reply.
 */
#include "daemon/methods/host.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/host/blocking_job.hpp"
#include "daemon/host/folders.hpp"
#include "daemon/host/system_info.hpp"
#include "daemon/state.hpp"
#include "protocol/system_snapshot.hpp"

namespace yw::daemon::methods {

namespace {

constexpr std::size_t kSearchDefault = 30;
constexpr std::size_t kSearchMax = 100;

template <class T>
Result<json::Value> host_reply(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return json::to_value(*result);
}

}  // namespace

// No limit gives 30 and 500 is cut to 100; an explicit 0 stays 0 and does not fall back to the
// default.
std::size_t search_limit(std::optional<std::uint32_t> limit) {
  return limit ? std::min<std::size_t>(*limit, kSearchMax) : kSearchDefault;
}

void add_host_methods(session::Handlers& handlers) {
  handlers.add<protocol::ListDir>(
      "fs.list_dir", [](const session::RequestContext& ctx, protocol::ListDir params) -> Task<Result<json::Value>> {
        // The job owns its store handle and path, since it runs on another executor. The view is
        // made inside the job, from the path it holds, so it can't dangle.
        auto work = [store = ctx.app->daemon->store, path = std::move(params.path)]() {
          return system::list_dir(store, path ? std::optional<std::string_view>(*path) : std::nullopt);
        };
        auto done = co_await host::run_job<Result<protocol::DirListing>>(ctx.app->blocking->executor(), std::move(work));
        // The listing has its own Result and run_job adds another; flatten makes them one.
        co_return host_reply(host::flatten(std::move(done)));
      });
  handlers.add<protocol::SearchDirs>(
      "fs.search_dirs",
      [](const session::RequestContext& ctx, protocol::SearchDirs params) -> Task<Result<json::Value>> {
        // Must be worked out before the capture below moves params away.
        const std::size_t limit = search_limit(params.limit);
        auto work = [store = ctx.app->daemon->store, params = std::move(params), limit]() {
          return system::search_dirs(store, params.query,
                                     params.root ? std::optional<std::string_view>(*params.root) : std::nullopt, limit);
        };
        auto done =
            co_await host::run_job<Result<std::vector<protocol::DirEntry>>>(ctx.app->blocking->executor(), std::move(work));
        co_return host_reply(host::flatten(std::move(done)));
      });
  handlers.add<protocol::GetSystemSnapshot>(
      "system.snapshot",
      [](const session::RequestContext& ctx, protocol::GetSystemSnapshot) -> Task<Result<json::Value>> {
        // Reading /proc for every process blocks, so the sampler runs as a job too.
        auto work = [info = ctx.app->system_info] { return info->snapshot(); };
        // snapshot() gives a plain value, so there is one Result here and nothing to flatten.
        auto done = co_await host::run_job<protocol::SystemSnapshot>(ctx.app->blocking->executor(), std::move(work));
        co_return host_reply(std::move(done));
      });
}

}  // namespace yw::daemon::methods
