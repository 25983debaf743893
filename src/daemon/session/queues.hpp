// queues.hpp: the two queues between a transport and the session core, the same for the
// WebSocket and a phone's stream. Outgoing frames are bounded by count and bytes and never
// waited on; incoming texts are bounded by count and bytes, and the transport's reader waits
// for room, so a client that sends faster than it is served is slowed, never buffered.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "daemon/session/transport.hpp"

namespace yw::daemon::session {

using TextChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<const std::string>)>;

// The writer's tick: a marker through the outgoing queue, so the writer waits on one thing
// only and no frame can be lost to a race between two waits.
const std::shared_ptr<const std::string>& ping_marker();

// A frame counts until the writer has written it. The writer's two markers (one ping at a
// time, the end once) have room of their own, so neither can be refused by a full queue.
class OutgoingQueue final : public Outgoing {
 public:
  OutgoingQueue(boost::asio::any_io_executor executor, const SessionLimits& limits);

  bool try_send(std::shared_ptr<const std::string> text) override;
  void send_ping();
  // The writer sends what is queued, then closes.
  void send_end();
  // The writer has ended: what is still queued is dropped now, with the room it holds, and
  // nothing more can be queued.
  void close();
  // The writer took a text off the queue and is done with it.
  void taken(const std::shared_ptr<const std::string>& text);
  // The same for the texts of one write, under one lock; none of them is a marker.
  void taken(std::span<const std::shared_ptr<const std::string>> texts);

  // One wake of the writer: the texts to send in one write are appended to `batch`.
  struct Wake {
    bool ended = false;  // the queue ended before anything came: nothing to send
    bool ping = false;   // a ping was asked for meanwhile (its marker is taken already)
    bool last = false;   // the end came behind these texts: nothing follows them
  };
  // Waits for the first text, then takes every one queued behind it, up to a batch's bytes, so
  // that one write's bound covers about what one large frame's would.
  Task<Wake> next_batch(std::vector<std::shared_ptr<const std::string>>& batch);

 private:
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  TextChannel channel_;
  std::mutex lock_;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
  const std::size_t frames_limit_;
  const std::size_t bytes_limit_;
  std::atomic<bool> ping_queued_ = false;
};

// One reader puts, the session core takes. A lone text larger than the byte bound is let in
// when the queue is empty.
class IncomingQueue final : public Incoming {
 public:
  IncomingQueue(boost::asio::any_io_executor executor, const SessionLimits& limits);

  // Waits while the queue is full by count or bytes; false once it is closed.
  Task<bool> push(Inbound text);
  Task<std::optional<Inbound>> receive() override;
  // Ends a waiting push and the session's next receive; what is queued is dropped.
  void close();
  std::size_t queued_bytes() const;

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Inbound)>;
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel channel_;
  Signal room_;
  mutable std::mutex lock_;
  std::size_t texts_ = 0;
  std::size_t bytes_ = 0;
  const std::size_t texts_limit_;
  const std::size_t bytes_limit_;
};

}  // namespace yw::daemon::session
