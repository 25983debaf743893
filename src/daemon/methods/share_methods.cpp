#include "daemon/methods/share_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/agents/manager.hpp"
#include "daemon/state.hpp"
#include "protocol/share_params.hpp"

namespace yw::daemon::methods {

namespace {

using session::RequestContext;
using Reply = Task<Result<json::Value>>;

constexpr std::string_view kUnavailable = "shared sessions are unavailable";

template <class P>
void add_unavailable(session::Handlers& handlers, std::string_view method) {
  handlers.add<P>(method, [](const RequestContext&, P) -> Reply { co_return fail(std::string(kUnavailable)); });
}

}  // namespace

void add_share_methods(session::Handlers& handlers) {
  handlers.add<protocol::GetShare>("share.state", [](const RequestContext&, protocol::GetShare) -> Reply {
    co_return json::Value(nullptr);
  });
  // The agent is looked up before sharing is: an unknown one is "not found" either way.
  handlers.add<protocol::ShareInvite>("share.invite", [](const RequestContext& ctx, protocol::ShareInvite p) -> Reply {
    if (auto agent = ctx.app->agents->get_record(p.agent_id); !agent) co_return std::unexpected(std::move(agent.error()));
    co_return fail(std::string(kUnavailable));
  });
  add_unavailable<protocol::ShareJoin>(handlers, "share.join");
  add_unavailable<protocol::ShareVerify>(handlers, "share.verify");
  add_unavailable<protocol::ShareAccept>(handlers, "share.accept");
  add_unavailable<protocol::ShareEndNow>(handlers, "share.end");
  add_unavailable<protocol::ShareDismiss>(handlers, "share.dismiss");
  add_unavailable<protocol::ShareExtend>(handlers, "share.extend");
  add_unavailable<protocol::ShareSetRules>(handlers, "share.set_rules");
  add_unavailable<protocol::GetShareLog>(handlers, "share.log");
  add_unavailable<protocol::ListSharePeers>(handlers, "share.peers");
  add_unavailable<protocol::UpdateSharePeer>(handlers, "share.peer_update");
}

}  // namespace yw::daemon::methods
