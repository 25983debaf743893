// share_methods.hpp: the sharing methods. Without a share manager (sharing switched off)
// share.state answers null and every other method "shared sessions are unavailable";
// share.invite first names an unknown agent.
#pragma once

#include <memory>

#include "daemon/session/handlers.hpp"

namespace yw::daemon::sharing {
class ShareManager;
}  // namespace yw::daemon::sharing

namespace yw::daemon::methods {

void add_share_methods(session::Handlers& handlers, std::shared_ptr<sharing::ShareManager> share = nullptr);

}  // namespace yw::daemon::methods
