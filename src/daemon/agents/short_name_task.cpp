/*
 * Names an agent in two steps. name_agent stores a rule-based name at once and copies it into the
 * caller's record; if the settings and the installed program allow, it then starts
 * short_name_task, which asks the model and hands its answer to the agent manager. The steps share
 * no state but the stored record, so a failure in the second leaves the first one's name in place.
 */
#include "daemon/agents/short_name_task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/agents/context.hpp"
#include "daemon/notify/format.hpp"
#include "daemon/notify/names.hpp"
#include "protocol/agent_summary.hpp"

namespace yw::daemon::agents {

Task<void> short_name_task(std::shared_ptr<DaemonState> context, std::filesystem::path claude, std::string agent_id,
                           std::string folder, std::string prompt) {
  // The coroutine's own executor serves as the fallback when no separate one for blocking work is
  // set.
  boost::asio::any_io_executor blocking = co_await boost::asio::this_coro::executor;
  if (context->agents.blocking) blocking = *context->agents.blocking;
  auto env = context->providers->process_env(protocol::ProviderId::claude());
  auto name = co_await notify::names::probe_task(std::move(claude), std::move(env), folder, std::move(prompt),
                                                 std::move(blocking));
  if (!name) co_return;
  // Fetched after the long wait for the model, not before it; with no manager at that point the
  // answer is dropped.
  auto manager = context->manager.get();
  if (!manager) co_return;
  if (auto applied = co_await manager->apply_short_name(agent_id, *name); !applied)
    log::debug("yarro_wells::agents", "short name not applied: " + applied.error().full(), {{"agent", agent_id}});
}

void name_agent(const std::shared_ptr<DaemonState>& context, protocol::AgentSummary& agent, std::string_view text,
                const boost::asio::any_io_executor& executor) {
  using namespace notify::names;
  if (agent.short_name) return;
  const std::string repository = repository_name(agent.cwd);
  const std::string time = clock::local_hhmm(context->agents.clock->wall_ms());
  const std::string candidate = short_name(text, repository, time);
  auto stored = context->store.ensure_short_name(agent.id, candidate, repository, false);
  if (!stored) {
    log::warn("yarro_wells::notify", "cannot store a short name: " + stored.error().full(), {{"agent", agent.id}});
    return;
  }
  // Past this point the rule's name was stored by this call; otherwise neither the record nor the
  // model is touched.
  if (!*stored) return;
  // Read back instead of copied from `candidate`, so the actor's record shows what the store
  // really holds.
  if (auto record = context->store.get_agent(agent.id); record && *record) agent.short_name = (*record)->agent.short_name;
  if (!context->config.short_names_model || !context->providers) return;
  auto program = context->providers->binary(protocol::ProviderId::claude());
  if (!program) return;
  const std::string valid = text::to_valid_utf8(text);
  // An owned copy: `text` is a view, and the detached task can outlive what it points to.
  std::string start(text::first_scalars(valid, kModelTextLimit));
  // Unowned on purpose: it ends within the model's 15 s, and its one effect goes through the
  // manager, which outlives every actor; at the service's stop it ends with the process.
  boost::asio::co_spawn(executor, short_name_task(context, *program, agent.id, agent.cwd, std::move(start)),
                        boost::asio::detached);
}

}  // namespace yw::daemon::agents
