// session.hpp: a client connection's life, the same for every transport: `hello` first,
// then one task per request frame (at most 32 uncollected), and the hub's events that concern
// this client, filtered and adapted to it. The WebSocket loop (http/websocket.cpp) drives it
// for the panel, the phone link (phone/link.cpp) with its own queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/asio_fwd.hpp"
#include "daemon/session/context.hpp"
#include "daemon/session/dispatch.hpp"

namespace yw::daemon {
struct AppState;
}  // namespace yw::daemon

namespace yw::protocol {
struct ServerInfo;
}  // namespace yw::protocol

namespace yw::daemon::session {

class OutgoingQueue;

struct SessionLimits {
  std::size_t outgoing_frames = 2048;
  // Queued frame texts together, as on the incoming side; a lone frame may be larger.
  std::size_t outgoing_bytes = 64 * 1024 * 1024;
  std::size_t incoming_texts = 256;
  // Queued request texts together; one message may still reach the 32 MiB message limit.
  std::size_t incoming_bytes = 64 * 1024 * 1024;
  std::size_t request_tasks = 32;
  std::chrono::milliseconds ping_every = std::chrono::seconds(20);
  std::chrono::milliseconds idle_limit = std::chrono::seconds(60);
  // A write the client does not take within this ends the connection.
  std::chrono::milliseconds write_limit = std::chrono::seconds(15);
  std::size_t message_limit = 32 * 1024 * 1024;
  // One frame of a message; a longer frame ends the connection as a longer message does.
  std::size_t frame_limit = 16 * 1024 * 1024;
  // A fixed kernel send buffer: a client that stops reading blocks a write within seconds,
  // not after the auto-sized buffer has taken megabytes.
  int send_buffer = 256 * 1024;
  // Messages longer than this, across every connection, share `large_total`: each takes the
  // message limit's worth before it is read past this size and gives back what it did not
  // use, and holds the rest until its request has been answered.
  std::size_t large_message = 1024 * 1024;
  std::size_t large_total = 128 * 1024 * 1024;
};

// A request text as a transport hands it over; `hold` is a large text's share of what large
// inbound messages may take together, given back when the request is over.
struct Inbound {
  std::string text;
  std::shared_ptr<const void> hold;
};

// The receiving end of a connection's incoming queue, as the session core sees it.
class Incoming {
 public:
  virtual ~Incoming() = default;
  // The next request text; none once the transport's reader has ended.
  virtual Task<std::optional<Inbound>> receive() = 0;
};

// Runs the session until it is over and every request task has ended.
Task<void> run_session(Peer peer, std::shared_ptr<AppState> app, std::shared_ptr<const Road> road,
                       Incoming& incoming, std::shared_ptr<OutgoingQueue> outgoing, SessionLimits limits);

// What a transport is handed to run its clients' sessions. The service state the methods are
// given and the request road stay behind it: a transport moves frames and sees neither.
class Sessions final {
 public:
  Sessions(std::shared_ptr<AppState> app, std::shared_ptr<const Road> road);
  Task<void> run(Peer peer, Incoming& incoming, std::shared_ptr<OutgoingQueue> outgoing, SessionLimits limits) const;

 private:
  std::shared_ptr<AppState> app_;
  std::shared_ptr<const Road> road_;
};

// The ServerInfo of the hello event and of server.info.
protocol::ServerInfo server_info(const AppState& app);

}  // namespace yw::daemon::session
