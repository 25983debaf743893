#include "daemon/methods/share_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <type_traits>

#include "daemon/agents/manager.hpp"
#include "daemon/methods/reply.hpp"
#include "daemon/session/context.hpp"
#include "daemon/sharing/manager.hpp"
#include "daemon/state.hpp"
#include "json/record.hpp"
#include "protocol/share_params.hpp"

namespace yw::daemon::methods {

namespace {

using session::RequestContext;
using Reply = Task<Result<json::Value>>;
using sharing::ShareManager;

constexpr std::string_view kUnavailable = "shared sessions are unavailable";

bool english(const RequestContext& ctx) { return ctx.features->on(session::ClientFeatures::kEnglish); }

// A method that hands its params (where `call` takes any) to the manager and answers with
// what it gave, or refuses without a manager.
template <class P, class F>
void add_managed(session::Handlers& handlers, std::string_view method, F call) {
  handlers.add<P>(method, [call](const RequestContext& ctx, P p) -> Reply {
    const auto& share = ctx.app->share;
    if (!share) co_return fail(std::string(kUnavailable));
    if constexpr (std::is_invocable_v<F, ShareManager&, P>) co_return reply_of(co_await std::invoke(call, *share, std::move(p)));
    else co_return reply_of(co_await std::invoke(call, *share));
  });
}

}  // namespace

void add_share_methods(session::Handlers& handlers) {
  handlers.add<protocol::GetShare>("share.state", [](const RequestContext& ctx, protocol::GetShare) -> Reply {
    const auto& share = ctx.app->share;
    if (!share) co_return json::Value(nullptr);
    auto state = co_await share->state();
    if (!state) co_return json::Value(nullptr);
    co_return json::try_to_value(*state);
  });
  // The agent is looked up before sharing is: an unknown one is "not found" either way.
  handlers.add<protocol::ShareInvite>("share.invite", [](const RequestContext& ctx, protocol::ShareInvite p) -> Reply {
    const auto& share = ctx.app->share;
    auto agent = ctx.app->agents->get_record(p.agent_id);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    if (!share) co_return fail(std::string(kUnavailable));
    co_return reply_of(co_await share->invite(std::move(p), std::move(*agent), english(ctx)));
  });
  handlers.add<protocol::ShareJoin>("share.join", [](const RequestContext& ctx, protocol::ShareJoin p) -> Reply {
    const auto& share = ctx.app->share;
    if (!share) co_return fail(std::string(kUnavailable));
    co_return reply_of(co_await share->join(std::move(p.invite), english(ctx)));
  });
  add_managed<protocol::ShareVerify>(handlers, "share.verify", &ShareManager::verify);
  add_managed<protocol::ShareAccept>(handlers, "share.accept", &ShareManager::accept);
  add_managed<protocol::ShareEndNow>(handlers, "share.end", &ShareManager::end_now);
  add_managed<protocol::ShareDismiss>(handlers, "share.dismiss", &ShareManager::dismiss);
  add_managed<protocol::ShareExtend>(handlers, "share.extend", &ShareManager::extend);
  add_managed<protocol::ShareSetRules>(handlers, "share.set_rules", &ShareManager::set_rules);
  add_managed<protocol::GetShareLog>(handlers, "share.log", &ShareManager::read_log);
  add_managed<protocol::ListSharePeers>(handlers, "share.peers", &ShareManager::list_peers);
  add_managed<protocol::UpdateSharePeer>(handlers, "share.peer_update", &ShareManager::update_peer);
}

}  // namespace yw::daemon::methods
