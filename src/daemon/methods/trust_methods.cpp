#include "daemon/methods/trust_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/state.hpp"
#include "daemon/trust/trust.hpp"
#include "daemon/methods/reply.hpp"
#include "json/record.hpp"

namespace yw::daemon::methods {

namespace {


}  // namespace

std::string_view trust_source(const session::Peer& peer) { return peer.is_phone() ? "phone" : "manual"; }

void add_trust_rule_methods(session::Handlers& handlers) {
  handlers.add<protocol::ListTrust>(
      "trust.list", [](const session::RequestContext& ctx, protocol::ListTrust) -> Task<Result<json::Value>> {
        co_return reply_of(trust::suggestions(ctx.app->daemon->store));
      });
  handlers.add<protocol::AddTrust>(
      "trust.add", [](const session::RequestContext& ctx, protocol::AddTrust p) -> Task<Result<json::Value>> {
        std::optional<std::string_view> folder;
        if (p.cwd) folder = *p.cwd;
        co_return reply_of(trust::add_rule(ctx.app->daemon->store, folder, p.command, trust_source(ctx.peer)));
      });
}

}  // namespace yw::daemon::methods
