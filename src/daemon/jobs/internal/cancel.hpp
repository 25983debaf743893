// cancel.hpp: the one-shot cancellation of a run. The scheduler keeps the sending side while
// the run is active; the run task waits on the signal. A cancellation sent and the sending
// side dropped both end the wait. Safe from any thread: both go through the run's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <memory>

#include "core/asio_fwd.hpp"

namespace yw::daemon::jobs {

struct CancelSignal {
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code)>;

  explicit CancelSignal(const boost::asio::any_io_executor& strand) : channel(strand, 1) {}

  void fire() {
    boost::asio::post(channel.get_executor(), [self = keep()] { self->channel.try_send(boost::system::error_code()); });
  }
  void close() {
    boost::asio::post(channel.get_executor(), [self = keep()] { self->channel.close(); });
  }
  // Ends on a cancellation or once the sending side is gone.
  Task<void> wait() {
    (void)co_await channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  std::shared_ptr<CancelSignal> keep() { return self.lock(); }

  Channel channel;
  std::weak_ptr<CancelSignal> self;
};

inline std::shared_ptr<CancelSignal> make_cancel_signal(const boost::asio::any_io_executor& strand) {
  auto signal = std::make_shared<CancelSignal>(strand);
  signal->self = signal;
  return signal;
}

// The sending side; dropping it counts as a cancellation for a run that still waits.
class CancelSender final {
 public:
  explicit CancelSender(std::shared_ptr<CancelSignal> signal) : signal_(std::move(signal)) {}
  CancelSender(CancelSender&& other) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept {
    if (this != &other) {
      if (signal_) signal_->close();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  ~CancelSender() {
    if (signal_) signal_->close();
  }
  void fire() {
    if (signal_) signal_->fire();
  }

 private:
  std::shared_ptr<CancelSignal> signal_;
};

}  // namespace yw::daemon::jobs
