#include "daemon/methods/agent_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/agents/manager.hpp"
#include "daemon/session/context.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "protocol/agent_params.hpp"
#include "protocol/agent_summary.hpp"

namespace yw::daemon::methods {

namespace {

using session::RequestContext;
using Reply = Task<Result<json::Value>>;

agents::AgentManager& manager_of(const RequestContext& ctx) { return *ctx.app->agents; }

}  // namespace

void add_agent_methods(session::Handlers& handlers) {
  handlers.add<protocol::CreateAgent>("agents.create", [](const RequestContext& ctx, protocol::CreateAgent p) -> Reply {
    auto created = co_await manager_of(ctx).create(std::move(p));
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return json::try_to_value(ctx.features->trim_background_tasks(std::move(*created)));
  });
}

}  // namespace yw::daemon::methods
