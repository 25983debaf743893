// state.hpp: the record of the manager's one session and of its attached link, and the values
// a finished handshake hands to the session start. Only the manager's own files use their fields.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "peer/endpoint.hpp"
#include "protocol/share_state.hpp"
#include "protocol/share_wire.hpp"
#include "share/invite.hpp"
#include "share/link.hpp"
#include "share/sas.hpp"

namespace yw::daemon::sharing {

// The attached link: the outgoing queue, the connection, the reader's open flag and the pace
// of what this side queues on it, with how far the other side acknowledged the stream.
struct LinkHandle {
  peer::Connection connection;
  std::shared_ptr<yw::share::OutgoingChannel> outgoing;
  std::shared_ptr<std::atomic<bool>> open;
  std::uint64_t generation = 0;
  // Never empty: `attach_link`, the one place that makes a link, sets them all.
  std::shared_ptr<yw::share::FramePace> pace;
  std::function<std::uint64_t()> acknowledged;
  std::shared_ptr<std::atomic<std::size_t>> waiting;  // queued, not yet taken by the writer
  // Set once the writer has ended the stream and the other side acknowledged all of it, or
  // the connection went first.
  std::shared_ptr<std::atomic<bool>> delivered;

  // Never waits: "shared link is unavailable" when the queue is full or closed. The writer
  // sends each message when the link's pace lets it go; the relay, which reads again from the
  // store what it holds back, queues an entry only while the pace would let it go at once.
  Result<void> send(protocol::Wire message) const;
  // Whether the queue takes `messages` more now: an owner's change and its log line go
  // together or not at all.
  bool has_room(std::size_t messages) const;
  // Whether the pace lets one more relayed message go now.
  bool paced() const;
};

// The session record: what clients see and what only this computer keeps.
struct ShareSession {
  protocol::ShareState state;
  std::optional<peer::SecretKey> session_key;
  std::optional<std::int64_t> verify_deadline;
  std::optional<peer::EndpointAddress> host_addr;
  std::optional<protocol::Wire> last_extension_answer;
  std::deque<protocol::SharedEntry> relay_ring;
  std::optional<yw::share::PendingInvite> pending_invite;
  std::optional<LinkHandle> link;
  std::optional<std::chrono::steady_clock::time_point> link_lost_at;
  std::int64_t last_resume_at = 0;
  std::uint64_t relay_floor = 0;
  std::uint64_t log_count = 0;
  std::uint64_t relay_seen = 0;  // the highest seq the relay has looked at
  bool relay_ring_dropped = false;  // the ring has let an entry go: it no longer reaches back to the start
  bool relay_held = false;  // the link's pace held the relay back: it goes on from the store after relay_seen
  std::optional<std::string> last_entry_taken;  // the guest's: the last entry its chat took
  std::optional<yw::share::Bytes32> peer_session_key;
  bool digits_confirmed = false;
  bool peer_verified = false;
  bool acceptance_sent = false;
  bool resuming = false;
  bool extension_answer_sent = false;
};

// The stream of a sharing connection, with the frame adapters over its halves.
struct LinkStream;

// The finished handshake's values, handed to the session start.
struct HandshakeOutcome {
  peer::Connection connection;
  std::shared_ptr<LinkStream> stream;  // the stream's two halves
  std::string session_id;
  protocol::ShareSide side = protocol::ShareSide::kHost;
  yw::share::Bytes32 peer_key{};
  std::string peer_name;
  peer::SecretKey session_key;
  yw::share::Bytes32 peer_session_key{};
  std::string sas;  // grouped
  bool both_remembered = false;
  std::optional<peer::EndpointAddress> host_addr;
};

}  // namespace yw::daemon::sharing
