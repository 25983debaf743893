#include "daemon/methods/device_methods.hpp"

#include <boost/asio/awaitable.hpp>

#include "daemon/phone/link.hpp"
#include "daemon/state.hpp"
#include "protocol/device_params.hpp"

namespace yw::daemon::methods {

void add_device_methods(session::Handlers& handlers, std::weak_ptr<phone::PhoneLink> link) {
  handlers.add<protocol::RevokeDevice>(
      "devices.revoke",
      [link](const session::RequestContext& ctx, protocol::RevokeDevice p) -> Task<Result<json::Value>> {
        auto live = link.lock();
        if (auto revoked = phone::revoke_device(*ctx.app, live.get(), p.id); !revoked)
          co_return std::unexpected(revoked.error());
        co_return json::Value(json::Object{});
      });
}

}  // namespace yw::daemon::methods
