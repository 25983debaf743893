// queues.hpp: the two queues between a transport and the session core, the same for the
// WebSocket and a phone's stream. Outgoing frames are bounded by count and bytes and never
// waited on, and the writer takes the session's hub items on its own wake; incoming texts are
// bounded by count and bytes, and the transport's reader waits for room, so a client that
// sends faster than it is served is slowed, never buffered.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/asio_fwd.hpp"
#include "daemon/session/transport.hpp"

namespace yw::daemon::session {

// A source the writer takes frames from besides the queue: the session's hub items. The
// writer asks it to queue what it has each time it comes back from a write and when the
// source's wake comes, on the writer's own wake, so that a frame from the hub costs the one
// wake the writer needs anyway. While a write is in flight the queue asks it itself once a
// pull's worth waits, so the queue's room bounds a client that stops reading as it bounds
// every other frame.
class OutgoingFeed {
 public:
  // Queues what the source has (`try_send`); never called twice at once. `writer`: the writer
  // asks, or it is back from its write when the queue asks: it sends what this queues before
  // it waits again, and looks again once that is written, so that the source may wake the
  // queue only once a pull's worth waits meanwhile; with nothing queued it waits for the
  // source's next wake. Otherwise the writer is away and looks once it is back.
  virtual void pull(bool writer) = 0;

 protected:
  ~OutgoingFeed() = default;
};

// A frame counts until the writer takes it: the batch in flight is bounded by the batch's
// bytes and the write's time limit instead. The writer's ping and the end are flags beside the
// frames, so neither can be refused by a full queue.
class OutgoingQueue final : public Outgoing, public std::enable_shared_from_this<OutgoingQueue> {
 public:
  OutgoingQueue(boost::asio::any_io_executor executor, const SessionLimits& limits);

  bool try_send(std::shared_ptr<const std::string> text) override;
  // A record's whole state under `key`: a newer one makes an older frame of the same key that
  // is not yet taken stale, so that one is dropped and the newer one is queued last, behind
  // what came between (the client sees the record's latest state, and no state before what
  // led to it). Held to one a key, these frames have a byte bound of their own
  // (`outgoing_record_bytes`).
  bool try_replace(std::string key, std::shared_ptr<const std::string> text);
  // A frame to queue: its text, and the record it stands for (empty: none; see try_replace).
  struct Frame {
    std::shared_ptr<const std::string> text;
    std::string key;
  };
  // The frames in order, in one lock: false when one found the queue full or closed, and then
  // it and those behind it are dropped. `frames` is left empty. Called by the feed while the
  // writer pulls it, the frames go straight to the writer's batch, up to a batch's bytes and
  // the first frame with a key.
  bool try_send_all(std::vector<Frame>& frames);
  void send_ping();
  // The writer sends what is queued, then closes.
  void send_end();
  // The writer has ended: what is still queued is dropped now, with the room it holds, and
  // nothing more can be queued; a writer still waiting ends.
  void close();

  // The feed's source has something: from any thread (the hub's publisher's).
  void wake_feed();
  // A quarter of the queue's room, by count and by bytes for frames of `frame_bytes`, and at
  // least one: what a feed may leave uncounted while the writer is away, so that a client that
  // stops reading is still dropped near the queue's bound. One once the queue is closed, so
  // that the feed learns of it from the next item.
  std::size_t quarter_room(std::size_t frame_bytes) const;
  // From now until `detach`, which returns once no pull runs any longer.
  void attach(OutgoingFeed& feed);
  void detach();

  // One wake of the writer: the texts to send in one write are appended to `batch`.
  struct Wake {
    bool ended = false;  // the queue ended before anything came: nothing to send
    bool ping = false;   // a ping was asked for meanwhile
    bool last = false;   // the end came behind these texts: nothing follows them
  };
  // Waits for the first text, then takes every one queued behind it and what the feed has, up
  // to a batch's bytes, so that one write's bound covers about what one large frame's would.
  Task<Wake> next_batch(std::vector<std::shared_ptr<const std::string>>& batch);

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  // Under the lock: queues the frame when there is room; `stale` takes a text it replaced.
  bool admit(Frame& frame, std::shared_ptr<const std::string>& stale);
  bool queue(Frame frame);
  // Runs `change` under the lock and, when it gave the writer something (true), wakes the
  // writer if it waits, once the lock is let go of.
  template <class Change>
  bool change_and_wake(Change change);
  // Sets the ping's or the end's flag and wakes a waiting writer.
  void raise(bool& flag);
  // The writer's batch while the writer pulls the feed itself.
  struct Direct {
    std::vector<std::shared_ptr<const std::string>>& batch;
    std::size_t& bytes;
  };
  // `direct`: the writer pulls, into its batch; none: a pull while the writer is away.
  void pull_feed(Direct* direct);
  // Under the lock: what is queued, into the batch, up to a batch's bytes.
  void take_queued(std::vector<std::shared_ptr<const std::string>>& batch, std::size_t& bytes);
  // Pulls the feed on the executor, once the writer cannot: one such pull waits at a time.
  void post_pull();
  void pull_posted();

  Signal signal_;  // wakes the writer while it waits
  std::mutex lock_;
  std::deque<Frame> texts_;
  std::size_t bytes_ = 0;  // of the frames without a key
  std::size_t keyed_ = 0;
  std::size_t keyed_bytes_ = 0;
  bool waiting_ = false;      // the writer waits for the signal
  bool writing_ = false;      // the writer is away with a batch
  bool feed_wanted_ = false;  // the feed's source has something
  bool pull_posted_ = false;
  bool ping_ = false;
  bool end_ = false;
  // Set under the lock; read without it only where a stale answer costs a later look.
  std::atomic<bool> closed_ = false;
  const std::size_t frames_limit_;
  const std::size_t bytes_limit_;
  const std::size_t keyed_bytes_limit_;
  std::mutex feed_lock_;  // held while the feed is pulled; taken before `lock_`
  OutgoingFeed* feed_ = nullptr;
  Direct* direct_ = nullptr;  // under `feed_lock_`: set while the writer pulls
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
