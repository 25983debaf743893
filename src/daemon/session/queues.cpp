#include "daemon/session/queues.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace yw::daemon::session {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

OutgoingQueue::OutgoingQueue(asio::any_io_executor executor, const SessionLimits& limits)
    : signal_(std::move(executor), 1),
      frames_limit_(limits.outgoing_frames),
      bytes_limit_(limits.outgoing_bytes),
      keyed_bytes_limit_(limits.outgoing_record_bytes) {}

bool OutgoingQueue::admit(Frame& frame, std::shared_ptr<const std::string>& stale) {
  if (closed_ || !frame.text) return false;
  const std::size_t size = frame.text->size();
  if (!frame.key.empty() && keyed_ > 0) {
    auto found = std::find_if(texts_.begin(), texts_.end(), [&](const Frame& q) { return q.key == frame.key; });
    if (found != texts_.end()) {
      // The older one is dropped and the newer one goes behind what came meanwhile, which
      // may be what led to it.
      const std::size_t bytes = keyed_bytes_ - found->text->size() + size;
      if (bytes > keyed_bytes_limit_ && keyed_ > 1) return false;
      keyed_bytes_ = bytes;
      stale = std::move(found->text);
      texts_.erase(found);
      texts_.push_back(std::move(frame));
      return true;
    }
  }
  if (texts_.size() >= frames_limit_) return false;
  const bool keyed = !frame.key.empty();
  std::size_t& bytes = keyed ? keyed_bytes_ : bytes_;
  if (bytes > 0 && bytes + size > (keyed ? keyed_bytes_limit_ : bytes_limit_)) return false;
  bytes += size;
  keyed_ += keyed;
  texts_.push_back(std::move(frame));
  return true;
}

bool OutgoingQueue::try_send(std::shared_ptr<const std::string> text) { return queue(Frame{std::move(text), {}}); }

bool OutgoingQueue::try_replace(std::string key, std::shared_ptr<const std::string> text) {
  return queue(Frame{std::move(text), std::move(key)});
}

template <class Change>
bool OutgoingQueue::change_and_wake(Change change) {
  bool wake = false;
  {
    std::lock_guard hold(lock_);
    if (!change()) return false;
    wake = std::exchange(waiting_, false);
  }
  if (wake) (void)signal_.try_send(error_code{});  // a signal already pending covers this one
  return true;
}

bool OutgoingQueue::queue(Frame frame) {
  std::shared_ptr<const std::string> stale;  // let go of after the lock
  return change_and_wake([&] { return admit(frame, stale); });
}

bool OutgoingQueue::try_send_all(std::vector<Frame>& frames) {
  std::size_t from = 0;
  if (direct_) {
    // The writer's own pull, under the feed's lock: frames are taken as they come, up to a
    // batch's bytes (the writer looks for the queue's close once the pull is over). A record's
    // frame and what follows it are queued instead, so that a newer frame of the same record
    // still drops it while it waits.
    for (; from < frames.size(); ++from) {
      Frame& frame = frames[from];
      if (!frame.text || !frame.key.empty() || direct_->bytes >= kBatchBytes) break;
      direct_->bytes += frame.text->size();
      direct_->batch.push_back(std::move(frame.text));
    }
  }
  bool all = true;
  std::vector<std::shared_ptr<const std::string>> stale;  // let go of after the lock
  if (from < frames.size()) {
    (void)change_and_wake([&] {
      for (std::size_t i = from; i < frames.size(); ++i) {
        std::shared_ptr<const std::string> replaced;
        if (!admit(frames[i], replaced)) {
          all = false;
          break;
        }
        if (replaced) stale.push_back(std::move(replaced));
      }
      return true;
    });
  }
  frames.clear();  // what was refused is let go of here, after the lock
  return all;
}

void OutgoingQueue::send_ping() { raise(ping_); }

void OutgoingQueue::send_end() { raise(end_); }

void OutgoingQueue::raise(bool& flag) {
  (void)change_and_wake([&] { return flag = true; });
}

void OutgoingQueue::close() {
  std::deque<Frame> dropped;  // let go of after the lock
  {
    std::lock_guard hold(lock_);
    closed_ = true;
    dropped.swap(texts_);
    bytes_ = 0;
    keyed_ = 0;
    keyed_bytes_ = 0;
  }
  signal_.close();
}

void OutgoingQueue::wake_feed() {
  bool post = false;
  (void)change_and_wake([&] {
    if (feed_wanted_) return false;
    feed_wanted_ = true;
    // Away with a write, the writer cannot take the feed's frames now: they are queued at once,
    // so that they count against the room as every frame does. Once the writer has ended, the
    // feed is still pulled, and learns that nothing can be queued any more.
    if (!waiting_ && (writing_ || closed_) && !pull_posted_) post = pull_posted_ = true;
    return true;
  });
  if (post) post_pull();
}

void OutgoingQueue::post_pull() {
  asio::post(signal_.get_executor(), [self = shared_from_this()] { self->pull_posted(); });
}

std::size_t OutgoingQueue::quarter_room(std::size_t frame_bytes) const {
  if (closed_.load(std::memory_order_relaxed)) return 1;
  std::size_t frames = frames_limit_ / 4;
  if (frame_bytes > 0) frames = std::min(frames, bytes_limit_ / 4 / frame_bytes);
  return std::max<std::size_t>(frames, 1);
}

void OutgoingQueue::attach(OutgoingFeed& feed) {
  std::lock_guard hold(feed_lock_);
  feed_ = &feed;
}

void OutgoingQueue::detach() {
  std::lock_guard hold(feed_lock_);
  feed_ = nullptr;
}

void OutgoingQueue::pull_feed(Direct* direct) {
  std::lock_guard hold(feed_lock_);
  if (!feed_) return;
  // A posted pull that runs once the writer is back may come after the writer's own look at
  // the feed: it pulls as the writer's would, or the feed would wait for a pull's worth that
  // no writer comes back for. A writer away now pulls after this, when it is back.
  bool writer = direct != nullptr;
  if (!writer) {
    std::lock_guard state(lock_);
    writer = !writing_ && !closed_;
  }
  direct_ = direct;
  feed_->pull(writer);
  direct_ = nullptr;
}

void OutgoingQueue::pull_posted() {
  {
    std::lock_guard hold(lock_);
    pull_posted_ = false;
    if (!std::exchange(feed_wanted_, false)) return;  // the writer took it first
  }
  pull_feed(nullptr);
}

void OutgoingQueue::take_queued(std::vector<std::shared_ptr<const std::string>>& batch, std::size_t& bytes) {
  while (!texts_.empty() && bytes < kBatchBytes) {
    Frame& front = texts_.front();
    const std::size_t size = front.text->size();
    bytes += size;
    if (front.key.empty()) {
      bytes_ -= size;
    } else {
      --keyed_;
      keyed_bytes_ -= size;
    }
    batch.push_back(std::move(front.text));
    texts_.pop_front();
  }
}

Task<OutgoingQueue::Wake> OutgoingQueue::next_batch(std::vector<std::shared_ptr<const std::string>>& batch) {
  Wake wake;
  std::size_t bytes = 0;
  // Back from a write, the writer looks at the feed whether or not it woke the queue: while
  // the write was away it waits for a pull's worth before it does.
  bool back = true;
  for (;;) {
    bool away = false;
    bool post = false;
    {
      std::unique_lock hold(lock_);
      writing_ = false;
      if (closed_) {
        wake.ended = true;
        co_return wake;
      }
      take_queued(batch, bytes);
      // Both flags are spent by this look: a posted pull that comes after it pulls as the
      // writer's would (`pull_feed`).
      const bool wanted = std::exchange(feed_wanted_, false);
      if (std::exchange(back, false) || wanted) {
        if (bytes < kBatchBytes) {
          // What the writer pulls goes straight into its batch, behind what was queued before.
          hold.unlock();  // the feed hands its frames over through `try_send_all`, which takes the lock
          Direct direct{batch, bytes};
          pull_feed(&direct);
          hold.lock();
          if (closed_) {
            wake.ended = true;
            co_return wake;
          }
          take_queued(batch, bytes);  // queued meanwhile
        } else {
          feed_wanted_ = true;  // for the next batch
        }
      }
      wake.ping = wake.ping || std::exchange(ping_, false);
      wake.last = end_ && texts_.empty();
      // The feed came again meanwhile (it takes a bounded share at each pull): more of it fits.
      if (feed_wanted_ && !wake.last && bytes < kBatchBytes) continue;
      away = !batch.empty() || wake.ping || wake.last;
      if (away) {
        wake.ended = wake.last && batch.empty() && !wake.ping;
        writing_ = true;
        // What the feed has beyond this batch is queued while the batch is written.
        if (feed_wanted_ && !pull_posted_) post = pull_posted_ = true;
      } else {
        waiting_ = true;
      }
    }
    if (post) post_pull();
    if (away) co_return wake;
    auto [ec] = co_await signal_.async_receive(kTuple);
    if (ec) {
      wake.ended = true;
      co_return wake;
    }
  }
}

IncomingQueue::IncomingQueue(asio::any_io_executor executor, const SessionLimits& limits)
    : channel_(executor, limits.incoming_texts),
      room_(executor, 1),
      texts_limit_(limits.incoming_texts),
      bytes_limit_(limits.incoming_bytes) {}

Task<bool> IncomingQueue::push(Inbound text) {
  const std::size_t size = text.text.size();
  for (;;) {
    {
      std::lock_guard hold(lock_);
      if (texts_ < texts_limit_ && (bytes_ == 0 || bytes_ + size <= bytes_limit_)) {
        ++texts_;
        bytes_ += size;
        break;
      }
    }
    // A take between the check and this wait leaves its signal in the channel.
    auto [ec] = co_await room_.async_receive(kTuple);
    if (ec) co_return false;
  }
  // The room is counted above, so this never waits: a send waiting on a full channel is not
  // ended by its close, and would hold the reader, and with it the connection, for good.
  if (!channel_.try_send(error_code{}, std::move(text))) {
    std::lock_guard hold(lock_);
    --texts_;
    bytes_ -= std::min(bytes_, size);
    co_return false;
  }
  co_return true;
}

Task<std::optional<Inbound>> IncomingQueue::receive() {
  auto [ec, text] = co_await channel_.async_receive(kTuple);
  if (ec) co_return std::nullopt;
  {
    std::lock_guard hold(lock_);
    --texts_;
    bytes_ -= std::min(bytes_, text.text.size());
  }
  (void)room_.try_send(error_code{});
  co_return std::move(text);
}

void IncomingQueue::close() {
  // What a closed channel buffered stays until it is destroyed: large texts hold their room.
  while (channel_.try_receive([](error_code, Inbound) {})) {
  }
  channel_.close();
  room_.close();
}

std::size_t IncomingQueue::queued_bytes() const {
  std::lock_guard hold(lock_);
  return bytes_;
}

}  // namespace yw::daemon::session
