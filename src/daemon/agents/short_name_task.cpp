#include "daemon/agents/short_name_task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "daemon/agents/context.hpp"
#include "daemon/notify/names.hpp"

namespace yw::daemon::agents {

Task<void> short_name_task(std::shared_ptr<DaemonState> context, std::filesystem::path claude, std::string agent_id,
                           std::string folder, std::string prompt) {
  boost::asio::any_io_executor blocking = co_await boost::asio::this_coro::executor;
  if (context->agents.blocking) blocking = *context->agents.blocking;
  auto env = context->providers->process_env(protocol::ProviderId::claude());
  auto name = co_await notify::names::probe_task(std::move(claude), std::move(env), folder, std::move(prompt),
                                                 std::move(blocking));
  if (!name) co_return;
  auto manager = context->manager.get();
  if (auto applied = co_await manager->apply_short_name(agent_id, *name); !applied)
    log::debug("yarro_wells::agents", "short name not applied: " + applied.error().full(), {{"agent", agent_id}});
}

}  // namespace yw::daemon::agents
