// websocket.hpp: the panel's WebSocket, one of the transports a client session runs over:
// the upgrade route and what it shares across connections.
#pragma once

#include <memory>
#include <mutex>

#include "daemon/http/message.hpp"
#include "daemon/session/transport.hpp"

namespace yw::daemon::auth {
class Auth;
}  // namespace yw::daemon::auth

namespace yw::daemon::session {

class ByteBudget;

// What the WebSocket route needs: the login sessions a socket is opened under (a socket ends
// with its login), the sessions it runs, and the limits.
struct WebSocketService {
  std::shared_ptr<auth::Auth> auth;
  std::shared_ptr<const Sessions> sessions;
  SessionLimits limits;
  // Shared by every connection of the service (and the phones'); made with the first one,
  // from `limits`, when not given.
  std::shared_ptr<ByteBudget> large;
  std::once_flag large_made;
};

// GET "/ws" behind the guards: checks the handshake and answers with the hand-over of the
// connection to `serve_websocket`, or with the refusal.
http::Response ws_upgrade(std::shared_ptr<WebSocketService> service, const http::Request& request);

}  // namespace yw::daemon::session
