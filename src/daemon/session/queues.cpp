#include "daemon/session/queues.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace yw::daemon::session {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

const std::shared_ptr<const std::string>& ping_marker() {
  static const auto marker = std::make_shared<const std::string>();
  return marker;
}

OutgoingQueue::OutgoingQueue(asio::any_io_executor executor, const SessionLimits& limits)
    : channel_(std::move(executor), limits.outgoing_frames + 2),
      frames_limit_(limits.outgoing_frames),
      bytes_limit_(limits.outgoing_bytes) {}

bool OutgoingQueue::try_send(std::shared_ptr<const std::string> text) {
  if (!text) return false;
  std::lock_guard hold(lock_);
  if (frames_ >= frames_limit_ || (bytes_ > 0 && bytes_ + text->size() > bytes_limit_)) return false;
  const std::size_t size = text->size();
  if (!channel_.try_send(error_code{}, std::move(text))) return false;  // closed
  ++frames_;
  bytes_ += size;
  return true;
}

void OutgoingQueue::send_ping() {
  if (!ping_queued_.exchange(true)) (void)channel_.try_send(error_code{}, ping_marker());
}

void OutgoingQueue::send_end() { (void)channel_.try_send(error_code{}, nullptr); }

void OutgoingQueue::close() {
  std::lock_guard hold(lock_);
  // A closed channel keeps what it buffered until it is destroyed: let it go first.
  while (channel_.try_receive([](error_code, std::shared_ptr<const std::string>) {})) {
  }
  channel_.close();
  frames_ = 0;
  bytes_ = 0;
}

void OutgoingQueue::taken(const std::shared_ptr<const std::string>& text) {
  if (text == ping_marker()) {
    ping_queued_ = false;
    return;
  }
  std::lock_guard hold(lock_);
  --frames_;
  bytes_ -= text->size();
}

void OutgoingQueue::taken(std::span<const std::shared_ptr<const std::string>> texts) {
  std::lock_guard hold(lock_);
  for (const auto& text : texts) {
    --frames_;
    bytes_ -= text->size();
  }
}

Task<OutgoingQueue::Wake> OutgoingQueue::next_batch(std::vector<std::shared_ptr<const std::string>>& batch) {
  Wake wake;
  auto [ec, first] = co_await channel_.async_receive(kTuple);
  if (ec || !first) {
    wake.ended = true;
    co_return wake;
  }
  std::size_t bytes = 0;
  auto add = [&](std::shared_ptr<const std::string> text) {
    if (text == ping_marker()) {
      taken(text);
      wake.ping = true;
      return;
    }
    bytes += text->size();
    batch.push_back(std::move(text));
  };
  add(std::move(first));
  while (!wake.last && bytes < kBatchBytes) {
    const bool more = channel_.try_receive([&](error_code rec, std::shared_ptr<const std::string> next) {
      if (rec || !next) wake.last = true;
      else add(std::move(next));
    });
    if (!more) break;
  }
  co_return wake;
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
