// transport.hpp: what a transport (the panel's WebSocket, the phone link) calls of the
// sessions: it hands each client's queues to `Sessions` with the connection's limits, and sees
// neither the service state nor the request road behind it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/asio_fwd.hpp"

namespace yw::daemon::session {

// Who sent the request; fixed for the connection.
struct Peer {
  enum class Kind { kPanel, kPhone, kMcp };
  Kind kind = Kind::kPanel;
  std::string device_id;  // a phone's; empty otherwise

  static Peer panel() { return {}; }
  static Peer mcp() { return {.kind = Kind::kMcp, .device_id = {}}; }
  static Peer phone(std::string device_id) { return {.kind = Kind::kPhone, .device_id = std::move(device_id)}; }
  bool is_panel() const { return kind == Kind::kPanel; }
  bool is_phone() const { return kind == Kind::kPhone; }
};

// A connection's outgoing side: a bounded queue of frame texts that senders never wait on.
// Event texts are shared between connections, so a queued frame is a shared text.
class Outgoing {
 public:
  virtual ~Outgoing() = default;
  // False when the queue is full or closed; the text is then dropped.
  virtual bool try_send(std::shared_ptr<const std::string> text) = 0;
};

struct SessionLimits {
  std::size_t outgoing_frames = 2048;
  // Queued frame texts together, as on the incoming side; a lone frame may be larger.
  std::size_t outgoing_bytes = 64 * 1024 * 1024;
  // Queued records that stand for their whole state (an agent's, with its queue), one a
  // record, together; a lone one may be larger. Room for the records of as many large
  // messages as are read at once (`large_total`).
  std::size_t outgoing_record_bytes = 192 * 1024 * 1024;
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
  // message limit's worth before it is read past this size, and once read counts
  // `large_copies` times its size, even past the total, until its request has been answered;
  // another waits, unread past this size, until the budget has its room again. So what large
  // messages hold together stays within about `large_copies` times the total, whatever the
  // clients send.
  std::size_t large_message = 1024 * 1024;
  std::size_t large_total = 128 * 1024 * 1024;
  // What serving a message holds at once, in copies of its text: the text itself, the row read
  // back from the store, the line written to the agent, an agent record's frame (measured with
  // a 30 MB message to an agent; the records still waiting for a client have their own bound).
  std::size_t large_copies = 4;

  // What a large message takes from a budget of `total` before it is read past
  // `large_message`, and what it counts once read, `size` bytes long.
  std::size_t large_room(std::size_t total) const { return std::min(message_limit, total); }
  std::size_t large_held(std::size_t size) const { return size * large_copies; }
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

class OutgoingQueue;

// What a transport is handed to run its clients' sessions.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // Runs the session of one client until it is over and every request task has ended.
  virtual Task<void> run(Peer peer, Incoming& incoming, std::shared_ptr<OutgoingQueue> outgoing,
                         SessionLimits limits) const = 0;
};

}  // namespace yw::daemon::session
