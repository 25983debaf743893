// async_mutex.hpp: a queued lock for coroutines: waiters get it in arrival order and may hold
// it across waits, without blocking a thread. Includes Asio: for .cpp files only.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/asio_fwd.hpp"

namespace yw::agent::internal {

class AsyncMutex final {
 public:
  class Guard final {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    AsyncMutex* owner_;
  };

  explicit AsyncMutex(const boost::asio::any_io_executor& executor) : slot_(executor, 1) {}

  Task<Guard> lock() {
    boost::system::error_code none;
    co_await slot_.async_send(none, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace yw::agent::internal
