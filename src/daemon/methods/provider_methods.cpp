#include "daemon/methods/provider_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/paths.hpp"
#include "daemon/host/blocking_job.hpp"
#include "daemon/interests.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"

namespace yw::daemon::methods {

void add_profile_methods(session::Handlers& handlers) {
  handlers.add<protocol::GetInterests>(
      "profile.interests", [](const session::RequestContext& ctx, protocol::GetInterests p) -> Task<Result<json::Value>> {
        auto work = [daemon = ctx.app->daemon, refresh = p.refresh] {
          return interests::build_profile(daemon->store, paths::home_dir(), refresh);
        };
        auto built = host::flatten(
            co_await host::run_job<Result<protocol::InterestProfile>>(ctx.app->blocking->executor(), std::move(work)));
        if (!built) co_return std::unexpected(std::move(built.error()));
        co_return json::try_to_value(*built);
      });
}

}  // namespace yw::daemon::methods
