// session.hpp: a client connection's life, the same for every transport: `hello` first,
// then one task per request frame (at most 32 uncollected), and the hub's events that concern
// this client, filtered and adapted to it. The WebSocket loop (http/websocket.cpp) drives it
// for the panel, the phone link (phone/link.cpp) with its own queues, both through what
// transport.hpp gives them.
#pragma once

#include <memory>

#include "core/asio_fwd.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/dispatch.hpp"
#include "daemon/session/transport.hpp"

namespace yw::daemon {
struct AppState;
}  // namespace yw::daemon

namespace yw::protocol {
struct ServerInfo;
}  // namespace yw::protocol

namespace yw::daemon::session {

// Runs the session until it is over and every request task has ended.
Task<void> run_session(Peer peer, std::shared_ptr<AppState> app, std::shared_ptr<const Road> road,
                       Incoming& incoming, std::shared_ptr<OutgoingQueue> outgoing, SessionLimits limits);

// The sessions of the service: each runs on the service state and the request road, which
// stay behind the transports' `Sessions`.
class ServiceSessions final : public Sessions {
 public:
  ServiceSessions(std::shared_ptr<AppState> app, std::shared_ptr<const Road> road);
  Task<void> run(Peer peer, Incoming& incoming, std::shared_ptr<OutgoingQueue> outgoing,
                 SessionLimits limits) const override;

 private:
  std::shared_ptr<AppState> app_;
  std::shared_ptr<const Road> road_;
};

// The ServerInfo of the hello event and of server.info.
protocol::ServerInfo server_info(const AppState& app);

}  // namespace yw::daemon::session
