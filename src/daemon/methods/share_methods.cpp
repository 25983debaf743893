#include "daemon/methods/share_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/agents/manager.hpp"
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

template <class T>
Result<json::Value> value_of(Result<T> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json::try_to_value(*outcome);
}

Result<json::Value> empty_of(Result<void> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json::Value(json::Object{});
}

// A method that hands its params to the manager, or refuses without one.
template <class P, class F>
void add_managed(session::Handlers& handlers, const std::shared_ptr<ShareManager>& share, std::string_view method,
                 F body) {
  handlers.add<P>(method, [body, share](const RequestContext& ctx, P p) -> Reply {
    if (!share) co_return fail(std::string(kUnavailable));
    co_return body(*share, ctx, std::move(p));
  });
}

}  // namespace

void add_share_methods(session::Handlers& handlers, std::shared_ptr<ShareManager> share) {
  handlers.add<protocol::GetShare>("share.state", [share](const RequestContext&, protocol::GetShare) -> Reply {
    if (!share) co_return json::Value(nullptr);
    auto state = share->state();
    if (!state) co_return json::Value(nullptr);
    co_return json::try_to_value(*state);
  });
  // The agent is looked up before sharing is: an unknown one is "not found" either way.
  handlers.add<protocol::ShareInvite>("share.invite", [share](const RequestContext& ctx, protocol::ShareInvite p) -> Reply {
    auto agent = ctx.app->agents->get_record(p.agent_id);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    if (!share) co_return fail(std::string(kUnavailable));
    co_return value_of(share->invite(p, *agent, english(ctx)));
  });
  handlers.add<protocol::ShareJoin>("share.join", [share](const RequestContext& ctx, protocol::ShareJoin p) -> Reply {
    if (!share) co_return fail(std::string(kUnavailable));
    co_return value_of(co_await share->join(std::move(p.invite), english(ctx)));
  });
  add_managed<protocol::ShareVerify>(handlers, share, "share.verify",
                                     [](ShareManager& m, const RequestContext&, protocol::ShareVerify p) {
                                       return empty_of(m.verify(p));
                                     });
  add_managed<protocol::ShareAccept>(handlers, share, "share.accept",
                                     [](ShareManager& m, const RequestContext&, protocol::ShareAccept p) {
                                       return value_of(m.accept(p));
                                     });
  add_managed<protocol::ShareEndNow>(handlers, share, "share.end", [](ShareManager& m, const RequestContext&,
                                                               protocol::ShareEndNow) { return empty_of(m.end_now()); });
  add_managed<protocol::ShareDismiss>(handlers, share, "share.dismiss",
                                      [](ShareManager& m, const RequestContext&, protocol::ShareDismiss) {
                                        return empty_of(m.dismiss());
                                      });
  add_managed<protocol::ShareExtend>(handlers, share, "share.extend",
                                     [](ShareManager& m, const RequestContext&, protocol::ShareExtend p) {
                                       return value_of(m.extend(p));
                                     });
  add_managed<protocol::ShareSetRules>(handlers, share, "share.set_rules",
                                       [](ShareManager& m, const RequestContext&, protocol::ShareSetRules p) {
                                         return value_of(m.set_rules(p));
                                       });
  add_managed<protocol::GetShareLog>(handlers, share, "share.log",
                                     [](ShareManager& m, const RequestContext&, protocol::GetShareLog p) {
                                       return value_of(m.read_log(p));
                                     });
  add_managed<protocol::ListSharePeers>(handlers, share, "share.peers",
                                        [](ShareManager& m, const RequestContext&, protocol::ListSharePeers) {
                                          return value_of(m.list_peers());
                                        });
  add_managed<protocol::UpdateSharePeer>(handlers, share, "share.peer_update",
                                         [](ShareManager& m, const RequestContext&, protocol::UpdateSharePeer p) {
                                           return value_of(m.update_peer(p));
                                         });
}

}  // namespace yw::daemon::methods
